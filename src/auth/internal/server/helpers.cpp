// The auth handlers' shared helpers, and the enrolment rules of authHandler: who may enrol by an
// invite or a recovery link, and the transaction that stores the factor and activates the
// account. On the worker pool.
#include "auth/internal/server/helpers.hpp"

#include "auth/internal/server/auth.hpp"

#include <chrono>

#include "auth/internal/server/budgets.hpp"
#include "auth/internal/server/handlers.hpp"
#include "auth/internal/session/session.hpp"
#include "lib/text/text.hpp"

namespace auth::server {

// Writes no answer of its own, so on false the caller still has to send one. The two causes are
// not told apart, and a body that could not be read never reaches the decoder.
bool decodeBody(lib::http::Request& r, const std::function<void(lib::json::Fields&)>& fn) {
  auto body = r.readBody();
  return body && lib::json::decode(*body, fn).has_value();
}

// Works in a fixed order: make the id, store the row, set the cookie. Each failure returns before
// the cookie is set, so a browser is not handed a cookie for a session that was not stored.
std::optional<std::string> issueSession(lib::http::ResponseWriter& w, lib::http::Request& r,
                                        const session::Store& sessions, const lib::log::Logger& log,
                                        std::int64_t userID, const config::Config& cfg,
                                        SignedInWith with) {
  auto id = session::GenerateID();
  if (!id) {
    lib::http::error(w, "internal server error", 500);
    return std::nullopt;
  }
  // One clock reading serves both times, and the cookie gets the same expiry as the row. With a
  // SessionTTL of 24 hours, a sign-in at noon gives a row and a cookie that both end at noon the
  // next day.
  auto now = std::chrono::system_clock::now();
  auto expires = now + cfg.SessionTTL;
  session::Session s{
      .ID = *id,
      .UserID = userID,
      .CreatedAt = now,
      .ExpiresAt = expires,
      .IP = clientIP(r),
      .UserAgent = storedUserAgent(r),
      .method = std::string(with.method),
      .credentialId = std::string(with.credentialID),
  };
  // The sign-in has been judged: the row is written even if the client has gone.
  if (auto st = sessions.Create(detachedWriteContext(), s); !st) {
    // Suspended after the sign-in read the account: the suspension wins.
    if (lib::is(st.error(), session::ErrSuspended)) {
      // A suspension is an ordinary outcome and not a store failure, hence the info level and the
      // 403 instead of the 500 below.
      log.info("session refused: account suspended", {{"user_id", userID}});
      lib::http::error(w, "account suspended", 403);
      return std::nullopt;
    }
    log.error("session create failed", {{"error", st.error()}});
    lib::http::error(w, "internal server error", 500);
    return std::nullopt;
  }
  session::SetCookie(w, *id, cfg.SessionHMACKey, cfg.CookieSecure(), expires);
  return *id;
}

// Only builds the event; the caller passes it to Record. The views are copied into strings, so the
// event does not depend on the caller's buffers.
audit::Event auditEvent(const lib::http::Request& r, std::string_view type, std::int64_t userID,
                        bool ok, std::string_view detail) {
  return audit::Event{
      .UserID = userID,
      .Type = std::string(type),
      .OK = ok,
      .Detail = std::string(detail),
      .IP = clientIP(r),
      .UserAgent = storedUserAgent(r),
  };
}

// Sessions and audit events both take the browser from here, so the two records agree. A header of
// 600 ASCII bytes is kept as its first 512.
std::string storedUserAgent(const lib::http::Request& r) {
  return lib::text::utf8Prefix(r.header.get("User-Agent"), kStoredUserAgentBytes);
}

}  // namespace auth::server

// ----- enrolment rules -----

namespace auth::server {

// Sorts the request by the account behind the e-mail: none means one is created from the invite,
// active or suspended is refused, and pending goes on with a matching invite. Whenever nullopt
// comes back the answer is already written. The token handed back is the one in the invite record,
// not the string from the request.
std::optional<RegistrationTarget> authHandler::resolveRegistrationUser(
    lib::http::ResponseWriter& w, lib::http::Request& r, std::string_view email,
    std::string_view inviteToken) const {
  auto existing = users->GetByEmail(r.context(), email);
  // Only ErrNotFound may open the path that creates an account. Any other store error falls
  // through to the 500 further down, so an outage is not mistaken for a new e-mail.
  if (!existing && lib::is(existing.error(), user::ErrNotFound)) {
    if (inviteToken.empty()) {
      lib::http::error(w, "registration requires an invite", 403);
      return std::nullopt;
    }
    // Here every validation error refuses, a consumed invite included, so a used invite cannot
    // create another account. The pending path below is more lenient.
    auto found = invites->Validate(r.context(), inviteToken);
    if (found.error) {
      lib::http::error(w, "invalid or expired invite", 400);
      return std::nullopt;
    }
    if (auto st = user::ValidateUsername(found.invite.Username); !st) {
      lib::http::error(w, st.error().text(), 400);
      return std::nullopt;
    }
    // The request's e-mail only chose this path; the account is the invite's.
    auto created =
        users->Create(r.context(), user::NormalizeEmail(found.invite.Email), found.invite.Username);
    if (!created) {
      // This can happen although the lookup above found nothing: the invite may carry a different
      // e-mail that already has an account, its username may be in use, or a parallel request may
      // have created the account first.
      if (lib::is(created.error(), user::ErrConflict)) {
        lib::http::error(w, "email or username already taken", 409);
      } else {
        log->error("create user failed", {{"error", created.error()}});
        lib::http::error(w, "internal server error", 500);
      }
      return std::nullopt;
    }
    return RegistrationTarget{std::move(*created), std::move(found.invite.Token)};
  }
  // Everything below dereferences existing, so the remaining lookup errors have to leave here.
  if (!existing) {
    log->error("get user failed", {{"error", existing.error()}});
    lib::http::error(w, "internal server error", 500);
    return std::nullopt;
  }
  // A suspended account is refused as an active one is: it exists, and enrolling more factors
  // must not bring it back.
  if (existing->Status == MemberStatus::Active || existing->Status == MemberStatus::Suspended) {
    lib::http::error(w, "account already exists; use /login", 409);
    return std::nullopt;
  }
  if (inviteToken.empty()) {
    lib::http::error(w, "registration requires an invite", 403);
    return std::nullopt;
  }
  // A pending account continues with its invite, also once its first enrolment consumed it.
  auto found = invites->Validate(r.context(), inviteToken);
  // An account that needs two factors consumes its invite with the first and comes back with the
  // same invite for the second. ErrConsumed is therefore accepted, but only while ExpiresAt lies
  // ahead, which is checked here because the error itself does not cover it.
  bool usable = !found.error || (found.error->identity() == &invite::ErrConsumed &&
                                 found.invite.ExpiresAt > std::chrono::system_clock::now());
  // The invite must belong to this very account. Without the comparison, the holder of any valid
  // invite could add a factor to someone else's pending account by sending that person's e-mail.
  if (!usable || user::NormalizeEmail(found.invite.Email) != existing->Email) {
    lib::http::error(w, "invalid or expired invite", 400);
    return std::nullopt;
  }
  return RegistrationTarget{std::move(*existing), std::move(found.invite.Token)};
}

// Runs inside the caller's transaction, so the count it returns includes a factor stored there a
// moment earlier.
lib::Result<Enrolment> authHandler::activateIfReady(lib::pg::Tx& tx, std::int64_t userID,
                                                    const std::vector<std::string>& roles) const {
  // The threshold is at least 1. A configured 0 would otherwise make an account with no factor
  // come out as Active, since 0 < 0 is false.
  std::int64_t threshold = cfg.MinCredentialsForActive < 1 ? 1 : cfg.MinCredentialsForActive;
  std::vector<std::string> grant = roles;
  grant.emplace_back("player");
  auto enrolled = users->activateIfReady(tx, userID, threshold, grant);
  if (!enrolled) return lib::fail(enrolled.error());
  // The status is worked out from the count, not read back, so it must use the threshold given to
  // the store. With a threshold of 2, one factor gives Pending and two give Active.
  return Enrolment{*enrolled, *enrolled < threshold ? MemberStatus::Pending : MemberStatus::Active};
}

// Stores the factor and tries the activation in the one transaction that invites->enrol opens. An
// error from either step is returned through the callback and ends in the answers below.
std::optional<Enrolment> authHandler::enrolByInvite(
    lib::http::ResponseWriter& w, lib::http::Request& r, const user::User& account,
    std::string_view invite, std::string_view auditType,
    const std::function<lib::Status(lib::pg::Tx&)>& storeFactor) const {
  // Filled in by the callback and returned only after enrol has reported success, so a count from
  // a failed transaction never reaches the caller.
  Enrolment enrolment;
  // The enrolment has been judged: it is stored even if the client has gone.
  auto st = invites->enrol(detachedWriteContext(), invite, account.Email,
                           [&](lib::pg::Tx& tx, const invite::Held& held) -> lib::Status {
                             // The factor has to be stored before the count is taken. The other
                             // way round, an account's first factor would be counted as 0 and the
                             // account would stay pending.
                             if (auto e = storeFactor(tx); !e) return e;
                             auto done = activateIfReady(tx, account.ID, held.Roles);
                             if (!done) return lib::fail(done.error());
                             enrolment = std::move(*done);
                             return {};
                           });
  if (!st) {
    // The invite can be revoked between its validation and this transaction. This refusal is
    // recorded in the audit log, while other failures are logged and answered with 500.
    if (lib::is(st.error(), invite::ErrRevoked)) {
      audit->Record(auditEvent(r, auditType, account.ID, false, "invite revoked"));
      lib::http::error(w, "registration requires an invite", 403);
      return std::nullopt;
    }
    log->error("enrol: store factor failed", {{"error", st.error()}, {"user_id", account.ID}});
    lib::http::error(w, "internal server error", 500);
    return std::nullopt;
  }
  return enrolment;
}

}  // namespace auth::server

// ----- recovery links -----

namespace auth::server {

// Only looks up the link and its account; the link is redeemed later, in finishRecovery. An
// unusable link, a missing account and a pending account all get the same 400.
std::optional<RecoveryTarget> authHandler::resolveRecoveryUser(lib::http::ResponseWriter& w,
                                                               lib::http::Request& r,
                                                               std::string_view token) const {
  auto found = recoveries->Validate(r.context(), token);
  if (found.error) {
    lib::http::error(w, "invalid or expired invite", 400);
    return std::nullopt;
  }
  auto account = users->Get(r.context(), found.link.UserID);
  if (!account) {
    if (lib::is(account.error(), user::ErrNotFound)) {
      lib::http::error(w, "invalid or expired invite", 400);
    } else {
      log->error("get user failed", {{"error", account.error()}});
      lib::http::error(w, "internal server error", 500);
    }
    return std::nullopt;
  }
  // A suspended account stays locked, as at sign-in; a pending one continues with its invite.
  if (account->Status == MemberStatus::Suspended) {
    // Suspended has to be tested before the general status check below, which would answer 400 and
    // leave no audit row.
    audit->Record(auditEvent(r, "recovery_used", account->ID, false, "account suspended"));
    lib::http::error(w, "account suspended", 403);
    return std::nullopt;
  }
  if (account->Status != MemberStatus::Active) {
    lib::http::error(w, "invalid or expired invite", 400);
    return std::nullopt;
  }
  return RecoveryTarget{std::move(*account), std::move(found.link)};
}

// Redeems the link with the enrol callback, then counts the factors the account now has for the
// log and the answer. What the redeem removed and revoked goes into the audit detail.
void authHandler::finishRecovery(lib::http::ResponseWriter& w, lib::http::Request& r,
                                 const user::User& account, std::string_view stored,
                                 std::string_view factor,
                                 const std::function<lib::Status(lib::pg::Tx&)>& enrol,
                                 bool withSessionFlag) const {
  auto redeemed = recoveries->redeem(detachedWriteContext(), stored, account.ID, enrol);
  if (!redeemed) {
    // The link was valid when it was resolved but may be gone by now. Of two finishes racing on
    // one link, the later one ends here.
    if (lib::is(redeemed.error(), recovery::ErrConsumed)) {
      audit->Record(
          auditEvent(r, "recovery_used", account.ID, false, "link used, expired or unknown"));
      lib::http::error(w, "invalid or expired invite", 400);
      return;
    }
    log->error("recovery: store factor failed", {{"error", redeemed.error()}});
    lib::http::error(w, "internal server error", 500);
    return;
  }
  auto passkeys = users->CountCredentials(detachedWriteContext(), account.ID);
  if (!passkeys) {
    log->error("recovery: count factors failed", {{"error", passkeys.error()}});
    lib::http::error(w, "internal server error", 500);
    return;
  }
  auto app = totp->HasVerified(detachedWriteContext(), account.ID);
  // One passkey and a verified app give 2. A failed app lookup counts as no app and does not turn
  // a finished recovery into an error.
  std::int64_t enrolled = *passkeys + (app && *app ? 1 : 0);
  std::string detail = std::string(factor) +
                       " enrolled; passkeys removed: " + std::to_string(redeemed->passkeysRemoved) +
                       "; app removed: " + (redeemed->totpRemoved ? "yes" : "no") +
                       "; sessions revoked: " + std::to_string(redeemed->sessionsRevoked);
  log->info("recovery: factor stored", {{"user_id", account.ID},
                                        {"factor", std::string(factor)},
                                        {"enrolled_count", enrolled},
                                        {"sessions_revoked", redeemed->sessionsRevoked}});
  audit->Record(auditEvent(r, "recovery_used", account.ID, true, detail));
  lib::json::Object answer{{"enrolled_count", enrolled},
                           {"status", statusText(account.Status)},
                           {"user_id", account.ID}};
  // The value is false because no session is issued here; the flag is added only for callers that
  // ask for it.
  if (withSessionFlag) answer.emplace("session_issued", false);
  writeJSON(w, 200, answer);
}

}  // namespace auth::server
