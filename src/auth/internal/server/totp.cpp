// The authenticator-app routes of authHandler: setting up an app at enrolment or by a recovery
// link, and signing in with a code, each code judged once inside its failure budgets. On the
// worker pool.
#include "auth/internal/server/auth.hpp"
#include "auth/internal/server/budgets.hpp"
#include "auth/internal/server/handlers.hpp"
#include "auth/internal/server/helpers.hpp"
#include "auth/internal/user/username.hpp"
#include "lib/json/json.hpp"
#include "lib/time/duration.hpp"

namespace auth::server {
// Callers only return on nullopt, because the 400 or the rate-limit answer has been written by
// then. Without withInvite both token fields stay empty, whatever the body holds.
std::optional<CodeRequest> authHandler::readCodeRequest(lib::http::ResponseWriter& w,
                                                        lib::http::Request& r,
                                                        bool withInvite) const {
  CodeRequest req;
  if (!decodeBody(r, [&](lib::json::Fields& f) {
        f.field("email", req.email);
        f.field("code", req.code);
        if (withInvite) {
          f.field("invite_token", req.inviteToken);
          f.field("recovery_token", req.recoveryToken);
        }
      })) {
    lib::http::error(w, "invalid body", 400);
    return std::nullopt;
  }
  if (req.email.empty() || req.code.empty()) {
    lib::http::error(w, "email and code are required", 400);
    return std::nullopt;
  }
  // Admission needs the email to name its buckets, so it follows the decoding. A body refused with
  // 400 above therefore reserves nothing.
  if (!admitCode(w, r, req)) return std::nullopt;
  req.ctx = attemptContext(r);
  return req;
}

// True means that nothing has been written and the caller carries on; false means that the answer
// is already out. validateStep finds the time step the code belongs to, then acceptStep tells
// whether that step is still unused for this user. The caller releases the attempt on true, while
// a refused code keeps it here.
bool authHandler::codeAccepted(lib::http::ResponseWriter& w, lib::http::Request& r,
                               CodeRequest& req, std::int64_t userID, std::string_view secret,
                               std::string_view auditType) const {
  // A code is good once: its time step must be later than the last one accepted.
  auto step = totp::validateStep(req.code, secret);
  if (step) {
    // The step is recorded before the code counts as accepted. If the write fails the request ends
    // in a 500, since an unrecorded step could be used a second time.
    auto fresh = totp->acceptStep(detachedWriteContext(), userID, *step);
    if (!fresh) {
      log->error("totp: record accepted step failed", {{"error", fresh.error()}});
      lib::http::error(w, "internal server error", 500);
      return false;
    }
    if (*fresh) return true;
  }
  // Two cases arrive here: a code that matches no step, and a matching code whose step was not
  // fresh. Both get the same audit text and the same 401, so the client cannot tell a replay from
  // a wrong code.
  req.attempt.keep();
  audit->Record(auditEvent(r, auditType, userID, false, "totp code invalid"));
  lib::http::error(w, "invalid code", 401);
  return false;
}

// Keyed by client and email together, so one client's failures on one account do not use up this
// bucket for another client. The email is normalized so that spellings NormalizeEmail treats as
// equal share a count.
std::string totpFinishBucket(const lib::http::Request& r, std::string_view email) {
  return "totp:finish:ip:" + clientIP(r) + ":email:" + user::NormalizeEmail(email);
}

// Leaves the client's IP out, so attempts on one account add up even when they come from many
// clients.
std::string totpAccountBucket(std::string_view email) {
  return "totp:finish:email:" + user::NormalizeEmail(email);
}

// Hands out a new secret without judging any code, so it makes no reservation in the code budgets.
// The secret takes effect only once totpSetupFinish has confirmed a code made from it.
void authHandler::totpSetupBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  std::string email, username, inviteToken, recoveryToken;
  if (!decodeBody(r, [&](lib::json::Fields& f) {
        f.field("email", email);
        f.field("username", username);
        f.field("invite_token", inviteToken);
        f.field("recovery_token", recoveryToken);
      })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  if (email.empty()) {
    lib::http::error(w, "email is required", 400);
    return;
  }
  std::optional<user::User> account;
  std::string invite;
  // A recovery token takes precedence over an invite token when the body has both. The account
  // then comes from the link, and the body's email plays no part in finding it.
  if (!recoveryToken.empty()) {
    auto target = resolveRecoveryUser(w, r, recoveryToken);
    if (!target) return;
    account = std::move(target->account);
  } else {
    auto target = resolveRegistrationUser(w, r, email, inviteToken);
    if (!target) return;
    account = std::move(target->account);
    // Stored beside the secret by CreateOrUpdate below; totpSetupFinish enrols with the invite it
    // reads back from that setup.
    invite = std::move(target->invite);
  }
  auto secret = totp::GenerateSecret(account->Email, SITE_DOMAIN);
  if (!secret) {
    log->error("totp setup: generate secret failed", {{"error", secret.error()}});
    lib::http::error(w, "internal server error", 500);
    return;
  }
  if (!recoveryToken.empty()) {
    // The member's current secret stays until a code for the new one is confirmed.
    auto sealed = totp->seal(account->ID, secret->secret);
    // Sealed under the account's id, and recoveryTotpFinish must open it with the same id.
    if (!sealed) {
      log->error("totp setup: store secret failed", {{"error", sealed.error()}});
      lib::http::error(w, "internal server error", 500);
      return;
    }
    auto offered = recoveries->offerTotpSecret(r.context(), recoveryToken, *sealed);
    if (!offered) {
      log->error("totp setup: store secret failed", {{"error", offered.error()}});
      lib::http::error(w, "internal server error", 500);
      return;
    }
    // A failed call was answered with 500 above. Here the call worked but the link did not take
    // the secret, which is the client's problem and gets a 400.
    if (!*offered) {
      lib::http::error(w, "invalid or expired invite", 400);
      return;
    }
  } else if (auto st = totp->CreateOrUpdate(r.context(), account->ID, secret->secret, invite);
             !st) {
    log->error("totp setup: store secret failed", {{"error", st.error()}});
    lib::http::error(w, "internal server error", 500);
    return;
  }
  writeJSON(w, 200,
            lib::json::Object{{"qr_data_uri", secret->qrDataUri},
                              {"secret", secret->secret},
                              {"user_id", account->ID}});
}

// Finishes one of two kinds of setup. A recovery link, named in the body or found on the account,
// leads to recoveryTotpFinish; otherwise the secret and invite stored by totpSetupBegin are used.
// Refusals call keep() on the attempt, while the 500 paths here call neither keep() nor release().
void authHandler::totpSetupFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto req = readCodeRequest(w, r, /*withInvite=*/true);
  if (!req) return;
  if (!req->recoveryToken.empty()) {
    auto target = resolveRecoveryUser(w, r, req->recoveryToken);
    if (!target) return;
    return recoveryTotpFinish(w, r, *req, target->account, target->link);
  }
  auto account = users->GetByEmail(req->ctx, req->email);
  if (!account) {
    req->attempt.keep();
    // There is no account to name, so the event carries user id 0.
    audit->Record(auditEvent(r, "totp_setup", 0, false, "setup finish for unknown email"));
    lib::http::error(w, "invalid credentials", 401);
    return;
  }
  // Enrolling is refused to a suspended account as registration is (the secret may predate the
  // suspension).
  if (account->Status == MemberStatus::Suspended) {
    req->attempt.keep();
    audit->Record(auditEvent(r, "totp_setup", account->ID, false, "account suspended"));
    lib::http::error(w, "account already exists; use /login", 409);
    return;
  }
  // A setup begun with a recovery link finishes as one, whether or not this body names the link.
  auto offered = recoveries->offered(req->ctx, account->ID);
  if (!offered) {
    log->error("totp setup: read recovery link failed", {{"error", offered.error()}});
    lib::http::error(w, "internal server error", 500);
    return;
  }
  // The outer layer is the lookup's result and the inner one is optional: the first dereference
  // asks whether a link exists, the double one yields the link.
  if (*offered) return recoveryTotpFinish(w, r, *req, *account, **offered);
  auto setup = totp->getSetup(req->ctx, account->ID);
  if (!setup) {
    req->attempt.keep();
    audit->Record(auditEvent(r, "totp_setup", account->ID, false, "setup finish without secret"));
    lib::http::error(w, "invalid credentials", 401);
    return;
  }
  // A code is good once: its time step must be later than the last one accepted.
  if (!codeAccepted(w, r, *req, account->ID, setup->secret, "totp_setup")) return;
  // Released before enrolment, so a failure there does not count as a wrong code. The step is
  // already recorded, though, so a retry needs a code from a later step.
  req->attempt.release();
  // MarkVerified runs on the transaction enrolByInvite passes in, which ties the verified mark to
  // the enrolment's own writes.
  auto enrolment = enrolByInvite(w, r, *account, setup->Invite, "totp_setup", [&](lib::pg::Tx& tx) {
    return totp->MarkVerified(tx, account->ID);
  });
  if (!enrolment) return;
  audit->Record(auditEvent(r, "totp_setup", account->ID, true,
                           "totp verified; enrolled=" + std::to_string(enrolment->enrolled) +
                               " status=" + std::string(statusText(enrolment->status))));
  writeJSON(w, 200,
            lib::json::Object{{"enrolled_count", enrolment->enrolled},
                              {"status", statusText(enrolment->status)},
                              {"user_id", account->ID}});
}

// Checks the account's status, then that an app is verified, and only then the code. The session
// is issued last, so no earlier refusal leaves one behind.
void authHandler::totpLogin(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto req = readCodeRequest(w, r, /*withInvite=*/false);
  if (!req) return;
  auto account = users->GetByEmail(req->ctx, req->email);
  if (!account) {
    req->attempt.keep();
    lib::http::error(w, "invalid credentials", 401);
    return;
  }
  // Must come before the Active test below: a suspended account is not active either and would
  // otherwise be told that its registration is incomplete.
  if (account->Status == MemberStatus::Suspended) {
    req->attempt.keep();
    audit->Record(auditEvent(r, "totp_login", account->ID, false, "account suspended"));
    lib::http::error(w, "account suspended", 403);
    return;
  }
  if (account->Status != MemberStatus::Active) {
    req->attempt.keep();
    lib::http::error(w, "account registration incomplete", 403);
    return;
  }
  // A stored secret is not enough. totpSetupBegin saves one before any code has confirmed it, and
  // such a pending secret must not sign anyone in.
  auto verified = totp->HasVerified(req->ctx, account->ID);
  if (!verified) {
    log->warn("totp login: check verified failed", {{"error", verified.error()}});
    lib::http::error(w, "invalid credentials", 401);
    return;
  }
  if (!*verified) {
    req->attempt.keep();
    lib::http::error(w, "invalid credentials", 401);
    return;
  }
  auto secret = totp->GetSecret(req->ctx, account->ID);
  if (!secret) {
    req->attempt.keep();
    lib::http::error(w, "invalid credentials", 401);
    return;
  }
  if (!codeAccepted(w, r, *req, account->ID, *secret, "totp_login")) return;
  req->attempt.release();
  // The last-login time is informational, so a failed update is logged and the sign-in goes on.
  if (auto st = users->UpdateLastLogin(detachedWriteContext(), account->ID); !st) {
    log->warn("totp login: update last_login_at failed", {{"error", st.error()}});
  }
  auto sid = issueSession(w, r, *sessions, *log, account->ID, cfg, {session::kMethodCode, {}});
  if (!sid) return;
  // Recorded only once the session exists, so a success event is never written for a sign-in that
  // ended without one.
  audit->Record(auditEvent(r, "totp_login", account->ID, true, "totp login success"));
  writeJSON(w, 200,
            lib::json::Object{
                {"session_id", *sid}, {"user_id", account->ID}, {"username", account->Username}});
}

// Judges the code against the secret held by the link, not the member's current one. It does not
// go through codeAccepted, whose acceptStep works on the user's stored secret; the step is saved
// together with the new secret instead.
void authHandler::recoveryTotpFinish(lib::http::ResponseWriter& w, lib::http::Request& r,
                                     CodeRequest& req, const user::User& account,
                                     const recovery::Link& link) const {
  // Empty when no totpSetupBegin has offered a secret on this link, so there is nothing to check
  // the code against.
  if (link.totpSecret.empty()) {
    req.attempt.keep();
    audit->Record(auditEvent(r, "totp_setup", account.ID, false, "setup finish without secret"));
    lib::http::error(w, "invalid credentials", 401);
    return;
  }
  auto secret = totp->open(account.ID, link.totpSecret);
  if (!secret) {
    log->error("totp setup: read offered secret failed", {{"error", secret.error()}});
    lib::http::error(w, "internal server error", 500);
    return;
  }
  // The new secret has never accepted a code, so any valid step is a first use.
  auto step = totp::validateStep(req.code, *secret);
  if (!step) {
    req.attempt.keep();
    audit->Record(auditEvent(r, "totp_setup", account.ID, false, "totp code invalid"));
    lib::http::error(w, "invalid code", 401);
    return;
  }
  req.attempt.release();
  // The sealed form is stored as it stands; the opened secret served only to check the code. The
  // callback captures by reference, so it must run before finishRecovery returns.
  const std::string& sealed = link.totpSecret;
  finishRecovery(
      w, r, account, link.Token, "app",
      [&](lib::pg::Tx& tx) { return totp->putVerified(tx, account.ID, sealed, *step); },
      /*withSessionFlag=*/false);
}

// Reserves a place in both buckets before the code is judged, so parallel guesses are counted too.
// On refusal it writes the whole answer and returns false.
bool authHandler::admitCode(lib::http::ResponseWriter& w, lib::http::Request& r,
                            CodeRequest& req) const {
  const auto& rl = cfg.RateLimit;
  auto admission = reserveAttempt(limiter, log,
                                  {{totpFinishBucket(r, req.email), rl.TotpFinishPerHour},
                                   {totpAccountBucket(req.email), rl.totpFinishPerAccountPerHour}},
                                  kHour, "totp", "ratelimit check failed (failing open)");
  if (!admission.refused()) {
    // The reservation moves into the request, and the handler that judges the code settles it with
    // keep() or release().
    req.attempt = std::move(admission.attempt);
    return true;
  }
  observer->rateLimited(auth::Limit::TotpFinish);
  log->info("totp: rate-limited", {{"retry_after", admission.refusedFor}});
  audit->Record(
      auditEvent(r, "totp_login", 0, false,
                 "rate-limited; retry after " + lib::time::formatDuration(admission.refusedFor)));
  ratelimit::RespondLimited(w, admission.refusedFor);
  return false;
}

}  // namespace auth::server
