// The passkey routes: registration by invite or recovery link, and sign-in by e-mail or by the
// passkey the browser offers, each finish judged inside its failure budgets. On the worker pool.
#include "auth/internal/server/auth.hpp"

#include "auth/internal/server/budgets.hpp"
#include "auth/internal/server/handlers.hpp"
#include "auth/internal/server/helpers.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"
#include "lib/time/duration.hpp"
#include "lib/webauthn/response.hpp"

namespace auth::server {
namespace {

// Fields missing from the body stay empty, and registerBegin relies on that: an empty
// recoveryToken selects the invite path.
struct registrationBeginRequest {
  std::string email;
  std::string username;  // accepted and ignored: a new account's name comes from the invite
  std::string inviteToken;
  std::string recoveryToken;
};

// What a registration ceremony was begun with, kept in its parked state: the stored form of the
// invite or of the recovery link after one of these prefixes.
constexpr std::string_view kBoundToInvite = "invite:";
// registerFinish tells the two apart by their start and cuts the prefix off by its length, so
// neither may be the beginning of the other. Ceremonies already parked carry the old text, so a
// changed prefix would not be recognised in them.
constexpr std::string_view kBoundToRecovery = "recovery:";

// The client learns nothing of the cause; the callers log it before they come here.
void internalError(lib::http::ResponseWriter& w) {
  lib::http::error(w, "internal server error", 500);
}

}  // namespace

// 16 random bytes written as hex, so 32 characters. It is the key under which a ceremony is
// parked, and its randomness is what keeps one visitor from naming another's transaction.
std::string newTxnID() {
  return lib::crypto::hexEncode(lib::crypto::randomBytes(16));
}

// One bucket for each pair of client address and account e-mail, so failures from one address do
// not use up the budget of the same account elsewhere. Changing the text starts the counts afresh.
std::string loginFinishBucket(const lib::http::Request& r, std::string_view email) {
  return "login:finish:ip:" + clientIP(r) + ":email:" + std::string(email);
}

// Expects the id as text; admitCredential encodes the raw bytes as base64url before calling. There
// is no address in the key, so attempts on one credential add up wherever they come from.
std::string loginFinishCredBucket(std::string_view credentialID) {
  return "login:finish:cred:" + std::string(credentialID);
}

// Starts a registration: finds the account through the recovery link or the invite, builds options
// for it and parks the challenge together with what it was begun with. registerFinish works from
// that parked state.
void authHandler::registerBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  registrationBeginRequest req;
  if (!decodeBody(r, [&](lib::json::Fields& f) {
        f.field("email", req.email);
        f.field("username", req.username);
        f.field("invite_token", req.inviteToken);
        f.field("recovery_token", req.recoveryToken);
      })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  if (req.email.empty()) {
    lib::http::error(w, "email is required", 400);
    return;
  }
  // A recovery link's account is the link's; the e-mail only has to be there, as with invites.
  // The ceremony keeps which of the two it was begun with, for its finish to follow.
  std::optional<user::User> account;
  std::string boundTo;
  // A recovery token wins if both tokens are sent; the invite is then not looked at.
  if (!req.recoveryToken.empty()) {
    auto target = resolveRecoveryUser(w, r, req.recoveryToken);
    // An empty target means that resolveRecoveryUser has already answered the request. The same
    // holds for the invite path below.
    if (!target) return;
    account = std::move(target->account);
    boundTo = std::string(kBoundToRecovery) + target->link.Token;
  } else {
    auto target = resolveRegistrationUser(w, r, req.email, req.inviteToken);
    if (!target) return;
    account = std::move(target->account);
    boundTo = std::string(kBoundToInvite) + target->invite;
  }
  auto creds = users->ListCredentials(r.context(), account->ID);
  if (!creds) {
    log->error("register: list credentials failed", {{"error", creds.error()}});
    return internalError(w);
  }
  // Counted before the next line moves the list away; after the move the size would no longer mean
  // anything.
  std::int64_t before = static_cast<std::int64_t>(creds->size());
  user::WebAuthnUser wu{*account, std::move(*creds)};
  auto begun = authn->BeginRegistration(wu);
  if (!begun) {
    log->error("register: begin failed", {{"error", begun.error()}});
    return internalError(w);
  }
  // Must be set before Put, which stores the session as it is at that moment. Set later, the
  // binding would be missing at the finish, and a recovery would be taken for an invite.
  begun->session.boundTo = std::move(boundTo);
  std::string txn = newTxnID();
  if (auto st = authn->Challenges->Put(r.context(), "register", txn, begun->session); !st) {
    log->error("register: save challenge failed", {{"error", st.error()}});
    return internalError(w);
  }
  // Recorded once the challenge is stored, so "challenge issued" does not stand for a begin that
  // failed.
  audit->Record(auditEvent(
      r, "register_begin", account->ID, true,
      req.recoveryToken.empty() ? "challenge issued" : "challenge issued; recovery link"));
  // "enrolled_count" is the number of credentials before this registration, not counting the one
  // about to be made.
  writeJSON(w, 200,
            lib::json::Object{{"enrolled_count", before},
                              {"options", lib::json::Raw{begun->options}},
                              {"txn_id", txn},
                              {"user_id", account->ID}});
}

// Finishes a registration: takes the parked ceremony, verifies the new credential and stores it by
// the route the ceremony was begun with, recovery or invite. The account too comes from the
// ceremony, so the body has no say in whose passkey this becomes.
void authHandler::registerFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  std::string txn;
  std::optional<lib::json::Raw> response;
  // The invite or recovery link comes from the ceremony, never from this body.
  if (!decodeBody(r, [&](lib::json::Fields& f) {
        f.field("txn_id", txn);
        f.field("response", response);
      })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  if (txn.empty() || !response) {
    lib::http::error(w, "txn_id and response are required", 400);
    return;
  }
  // Taken first: every finish attempt, good or bad, uses up its transaction.
  auto state = authn->Challenges->Get(r.context(), "register", txn);
  if (!state) {
    audit->Record(auditEvent(r, "register_finish", 0, false, "txn expired or unknown"));
    lib::http::error(w, "transaction expired or unknown", 400);
    return;
  }
  // A view into the parked state, and the pieces cut from it below are views as well; state must
  // stay alive and unchanged to the end of the method.
  std::string_view boundTo = state->boundTo;
  const bool recovering = boundTo.starts_with(kBoundToRecovery);
  // A failed lookup is a server error here, unlike at sign-in: the handle was parked by our own
  // begin, so the client did not supply it.
  auto account = users->GetByHandle(r.context(), state->userId);
  if (!account) {
    log->error("register: user lookup by handle failed", {{"error", account.error()}});
    return internalError(w);
  }
  // Suspended while the ceremony ran: refused as the begin would refuse it now.
  if (account->Status == MemberStatus::Suspended) {
    audit->Record(auditEvent(r, "register_finish", account->ID, false, "account suspended"));
    // The status code follows the route: a recovery is told of the suspension, while an invite
    // gets a general conflict.
    if (recovering) {
      lib::http::error(w, "account suspended", 403);
      return;
    }
    lib::http::error(w, "account already exists; use /login", 409);
    return;
  }
  auto creds = users->ListCredentials(r.context(), account->ID);
  if (!creds) {
    log->error("register: list credentials failed", {{"error", creds.error()}});
    return internalError(w);
  }
  // Parsed after the transaction is taken, so a malformed response also costs the ceremony and the
  // browser has to begin again.
  auto parsed = lib::webauthn::parseCredentialCreationResponse(response->text);
  if (!parsed) {
    lib::http::error(w, "invalid credential response", 400);
    return;
  }
  user::WebAuthnUser wu{*account, std::move(*creds)};
  auto credential = authn->FinishRegistration(wu, *state, *parsed);
  if (!credential) {
    log->warn("register: credential verification failed",
              {{"error", credential.error()}, {"user_id", account->ID}});
    audit->Record(
        auditEvent(r, "register_finish", account->ID, false, "credential verification failed"));
    lib::http::error(w, "credential verification failed", 400);
    return;
  }
  const lib::webauthn::Credential& stored = *credential;
  // Handed to both routes, which run it on a transaction of theirs, so the credential is stored or
  // rolled back with the rest of that transaction. It captures by reference and so must run before
  // this method returns, as it does in both calls.
  auto storeCredential = [&](lib::pg::Tx& tx) {
    return users->AddCredential(tx, account->ID, stored);
  };
  if (recovering) {
    // Cuts off the prefix and passes the rest: "recovery:" is 9 characters, so "recovery:abc"
    // gives "abc". finishRecovery also takes over the answer, which is why nothing is written
    // after it.
    finishRecovery(w, r, *account, boundTo.substr(kBoundToRecovery.size()), "passkey",
                   storeCredential, /*withSessionFlag=*/true);
    return;
  }
  // A ceremony parked before it kept its invite names none: the e-mail's newest invite stands in.
  std::string_view invite =
      boundTo.starts_with(kBoundToInvite) ? boundTo.substr(kBoundToInvite.size()) : "";
  // An empty result means that enrolByInvite has already answered. Otherwise the credential is
  // stored, and the result carries the new count and the account's status.
  auto enrolment = enrolByInvite(w, r, *account, invite, "register_finish", storeCredential);
  if (!enrolment) return;
  log->info("register: credential stored",
            {{"user_id", account->ID},
             {"credential_id", lib::crypto::hexEncode(credential->id)},
             {"enrolled_count", enrolment->enrolled},
             {"status", statusText(enrolment->status)}});
  audit->Record(auditEvent(r, "register_finish", account->ID, true,
                           "credential stored; enrolled=" + std::to_string(enrolment->enrolled) +
                               " status=" + std::string(statusText(enrolment->status))));
  // An invite registration does not sign the member in, and "session_issued" says so to the page.
  // The status tells it whether the account is active yet or still needs more.
  writeJSON(w, 200,
            lib::json::Object{{"enrolled_count", enrolment->enrolled},
                              {"session_issued", false},
                              {"status", statusText(enrolment->status)},
                              {"user_id", account->ID}});
}

// Starts a sign-in for a named account: options are made from that account's credentials and the
// challenge is parked under "login". loginFinish looks there for this flow and for the one begun
// without an account.
void authHandler::loginBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  std::string email;
  if (!decodeBody(r, [&](lib::json::Fields& f) { f.field("email", email); })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  if (email.empty()) {
    lib::http::error(w, "email is required", 400);
    return;
  }
  auto account = users->GetByEmail(r.context(), email);
  if (!account) {
    if (lib::is(account.error(), user::ErrNotFound)) {
      // Looks like any other begin, so the answer does not tell whether the account exists.
      writeJSON(
          w, 200,
          lib::json::Object{{"options", lib::json::Object{{"publicKey", lib::json::Object{}}}},
                            {"txn_id", newTxnID()}});
      return;
    }
    log->error("login: get user failed", {{"error", account.error()}});
    return internalError(w);
  }
  // Tested before the general check below, which a suspended account would also fail; in the other
  // order it would be told to add another authenticator.
  if (account->Status == MemberStatus::Suspended) {
    audit->Record(auditEvent(r, "login_begin", account->ID, false, "account suspended"));
    lib::http::error(w, "account suspended", 403);
    return;
  }
  // An account that is not yet active has not finished registering, so it gets no challenge.
  if (account->Status != MemberStatus::Active) {
    audit->Record(auditEvent(r, "login_begin", account->ID, false, "account pending"));
    lib::http::error(w, "account registration incomplete; add another authenticator", 403);
    return;
  }
  auto creds = users->ListCredentials(r.context(), account->ID);
  if (!creds) {
    log->error("login: list credentials failed", {{"error", creds.error()}});
    return internalError(w);
  }
  user::WebAuthnUser wu{*account, std::move(*creds)};
  auto begun = authn->BeginLogin(wu);
  if (!begun) {
    log->error("login: begin failed", {{"error", begun.error()}});
    return internalError(w);
  }
  // The challenge is stored first and the id sent afterwards, so an id that reaches the browser
  // here has a ceremony behind it.
  std::string txn = newTxnID();
  if (auto st = authn->Challenges->Put(r.context(), "login", txn, begun->session); !st) {
    log->error("login: save challenge failed", {{"error", st.error()}});
    return internalError(w);
  }
  audit->Record(auditEvent(r, "login_begin", account->ID, true, "challenge issued"));
  writeJSON(w, 200,
            lib::json::Object{{"options", lib::json::Raw{begun->options}}, {"txn_id", txn}});
}

// Finishes both kinds of sign-in. It takes the parked ceremony, hands over to
// loginFinishDiscoverable when no account was named, and otherwise goes through account, address
// budget, credential budget and verification in that order. judgeLogin then settles the budgets
// and answers.
void authHandler::loginFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  std::string txn;
  std::optional<lib::json::Raw> response;
  if (!decodeBody(r, [&](lib::json::Fields& f) {
        f.field("txn_id", txn);
        f.field("response", response);
      })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  if (txn.empty() || !response) {
    lib::http::error(w, "txn_id and response are required", 400);
    return;
  }
  // One context for the reads of this attempt, passed on to the discoverable path so that both
  // halves work under the same one.
  const lib::Context ctx = attemptContext(r);
  auto state = authn->Challenges->Get(ctx, "login", txn);
  // No account is known yet, so the event is recorded for user 0.
  if (!state) {
    audit->Record(auditEvent(r, "login_finish", 0, false, "txn expired or unknown"));
    lib::http::error(w, "transaction expired or unknown", 400);
    return;
  }
  // Begun without an account (autofill): the passkey itself says whose it is.
  if (state->userId.empty()) return loginFinishDiscoverable(w, r, ctx, *state, response->text);
  auto account = users->GetByHandle(ctx, state->userId);
  // Answered with the same words as a failed verification, so the client does not learn that the
  // lookup was what failed.
  if (!account) {
    log->warn("login: user lookup by handle failed", {{"error", account.error()}});
    audit->Record(auditEvent(r, "login_finish", 0, false, "user handle not found"));
    lib::http::error(w, "login failed", 401);
    return;
  }
  // A ceremony begun before the operator suspended the account ends here.
  if (account->Status == MemberStatus::Suspended) {
    audit->Record(auditEvent(r, "login_finish", account->ID, false, "account suspended"));
    lib::http::error(w, "account suspended", 403);
    return;
  }
  // Each budget holds this attempt from before it is judged: kept when it fails, handed back when
  // it succeeds, so parallel attempts cannot outrun a limit.
  auto byAddress = admitLoginFinish(w, r, *account);
  // Refused attempts are already answered, logged and audited by admitLoginFinish.
  if (!byAddress) return;
  auto creds = users->ListCredentials(ctx, account->ID);
  if (!creds) {
    log->error("login: list credentials failed", {{"error", creds.error()}});
    return internalError(w);
  }
  auto parsed = lib::webauthn::parseCredentialRequestResponse(response->text);
  if (!parsed) {
    // An unreadable response counts as a failed attempt against the address. The credential's
    // budget is not involved, because there is no id to charge before the parse succeeds.
    byAddress->attempt.keep();
    audit->Record(
        auditEvent(r, "login_finish", account->ID, false, "malformed assertion response"));
    lib::http::error(w, "invalid assertion response", 400);
    return;
  }
  // Needs the parsed id, so it cannot be asked together with the address budget above.
  auto byCredential = admitCredential(w, r, *account, parsed->id);
  if (!byCredential) return;
  user::WebAuthnUser wu{*account, std::move(*creds)};
  // The verification runs as the argument, after both reservations are held, and its result is
  // passed on whether it succeeded or not.
  judgeLogin(w, r, *account, *byAddress, *byCredential, authn->FinishLogin(wu, *state, *parsed));
}

// Reserves one attempt for this address and account. A returned value is an open reservation that
// the caller has to settle; nullopt means that the limit was reached and the 429 side of things is
// done here.
std::optional<Admission> authHandler::admitLoginFinish(lib::http::ResponseWriter& w,
                                                       lib::http::Request& r,
                                                       const user::User& account) const {
  // Keyed by the stored e-mail, not by what the visitor typed, so different spellings of it do not
  // open separate buckets.
  auto byAddress = reserveAttempt(
      limiter, log, {{loginFinishBucket(r, account.Email), cfg.RateLimit.LoginFinishPerHour}},
      kHour, "login", "ratelimit check failed (failing open)");
  if (!byAddress.refused()) return byAddress;
  // A refusal leaves four traces: the observer's count, a log line, an audit event with the wait,
  // and the answer itself.
  observer->rateLimited(auth::Limit::LoginFinish);
  log->info("login: rate-limited",
            {{"user_id", account.ID}, {"retry_after", byAddress.refusedFor}});
  audit->Record(
      auditEvent(r, "login_finish", account.ID, false,
                 "rate-limited; retry after " + lib::time::formatDuration(byAddress.refusedFor)));
  ratelimit::RespondLimited(w, byAddress.refusedFor);
  return std::nullopt;
}

// The same contract as admitLoginFinish, for the credential rather than the address: it catches
// attempts on one passkey that are spread over many addresses.
std::optional<Admission> authHandler::admitCredential(lib::http::ResponseWriter& w,
                                                      lib::http::Request& r,
                                                      const user::User& account,
                                                      const std::string& credentialID) const {
  // Keyed by the id the verification uses, never by a second reading of the body.
  auto byCredential =
      reserveAttempt(limiter, log,
                     {{loginFinishCredBucket(lib::crypto::base64UrlEncode(credentialID)),
                       cfg.RateLimit.LoginFinishPerCredentialPerHour}},
                     kHour, "login", "per-credential ratelimit check failed (failing open)");
  if (!byCredential.refused()) return byCredential;
  observer->rateLimited(auth::Limit::LoginFinishCredential);
  log->info("login: per-credential rate-limited",
            {{"user_id", account.ID}, {"retry_after", byCredential.refusedFor}});
  audit->Record(auditEvent(r, "login_finish", account.ID, false,
                           "per-credential rate-limited; retry after " +
                               lib::time::formatDuration(byCredential.refusedFor)));
  ratelimit::RespondLimited(w, byCredential.refusedFor);
  return std::nullopt;
}

// The common end of both sign-in flows. It takes the verification's result, settles both
// reservations the same way and either answers 401 or goes on to the session. The caller must hold
// both reservations and must not write an answer afterwards.
void authHandler::judgeLogin(lib::http::ResponseWriter& w, lib::http::Request& r,
                             const user::User& account, Admission& byAddress,
                             Admission& byCredential,
                             lib::Result<lib::webauthn::Credential> credential) const {
  if (!credential) {
    log->warn("login: assertion verification failed",
              {{"error", credential.error()}, {"user_id", account.ID}});
    // Both budgets pay for a failed signature; charging one alone would leave the other limit open
    // to repeated tries.
    byAddress.attempt.keep();
    byCredential.attempt.keep();
    audit->Record(
        auditEvent(r, "login_finish", account.ID, false, "assertion verification failed"));
    lib::http::error(w, "login failed", 401);
    return;
  }
  // Handed back before the session is made: the signature was good, so trouble in completeLogin
  // must not count as a failed sign-in.
  byAddress.attempt.release();
  byCredential.attempt.release();
  completeLogin(w, r, account, *credential);
}

// Runs once the passkey is verified: saves the credential's new state and the time of the sign-in,
// issues the session and answers. The first two are extras that may fail; without a session there
// is no sign-in.
void authHandler::completeLogin(lib::http::ResponseWriter& w, lib::http::Request& r,
                                const user::User& account,
                                const lib::webauthn::Credential& credential) const {
  // WebAuthn's signature counter should rise with each use, and a copy of the key shows by falling
  // behind the stored value. If saving fails, the next sign-in compares against an older counter,
  // but the member is still let in.
  if (auto st = users->UpdateCredential(detachedWriteContext(), account.ID, credential); !st) {
    log->error("login: persist sign_count failed; clone detection degraded for this login",
               {{"error", st.error()}});
  }
  if (auto st = users->UpdateLastLogin(detachedWriteContext(), account.ID); !st) {
    log->warn("login: update last_login_at failed", {{"error", st.error()}});
  }
  // The session is issued with its method and the passkey's id, so it is tied to the credential
  // that opened it.
  auto sid = issueSession(w, r, *sessions, *log, account.ID, cfg,
                          {session::kMethodPasskey, credential.id});
  // No answer is written here on failure; issueSession was given the response and has dealt with
  // it.
  if (!sid) return;
  // The log gets a fingerprint of the session id, not the id, since whoever holds the id holds the
  // session.
  log->info("login: success",
            {{"user_id", account.ID}, {"session_id", session::fingerprint(*sid)}});
  audit->Record(auditEvent(r, "login_finish", account.ID, true, "session issued"));
  writeJSON(w, 200,
            lib::json::Object{
                {"session_id", *sid}, {"user_id", account.ID}, {"username", account.Username}});
}

// Starts a sign-in without asking who it is, for passkeys the browser offers by itself. No body is
// read. The parked session has no user id, and that emptiness is what sends loginFinish down the
// discoverable path.
void authHandler::loginDiscoverableBegin(lib::http::ResponseWriter& w,
                                         lib::http::Request& r) const {
  auto begun = authn->beginDiscoverableLogin();
  if (!begun) {
    log->error("login: begin failed", {{"error", begun.error()}});
    return internalError(w);
  }
  std::string txn = newTxnID();
  // Uses the same name as loginBegin, so one finish route serves both flows.
  if (auto st = authn->Challenges->Put(r.context(), "login", txn, begun->session); !st) {
    log->error("login: save challenge failed", {{"error", st.error()}});
    return internalError(w);
  }
  // No audit event: no account is named yet, and every opening of the login page comes here.
  writeJSON(w, 200,
            lib::json::Object{{"options", lib::json::Raw{begun->options}}, {"txn_id", txn}});
}

// The finish of a ceremony begun without an account. The account comes from the passkey itself:
// its credential id must be stored, and stored for the account its user handle names. Only then
// are the budgets of that account asked (the same keys as a sign-in by e-mail, so switching flows
// gains no attempts); what is refused before that needs a fresh ceremony per try, and those are
// counted per address at the begin.
void authHandler::loginFinishDiscoverable(lib::http::ResponseWriter& w, lib::http::Request& r,
                                          const lib::Context& ctx,
                                          const lib::webauthn::SessionData& state,
                                          std::string_view response) const {
  auto parsed = lib::webauthn::parseCredentialRequestResponse(response);
  if (!parsed) {
    audit->Record(auditEvent(r, "login_finish", 0, false, "malformed assertion response"));
    lib::http::error(w, "invalid assertion response", 400);
    return;
  }
  // WebAuthn lets an assertion come without a user handle. Here the handle is what names the
  // account, so there is nothing to go on without it.
  if (!parsed->userHandle) {
    audit->Record(auditEvent(r, "login_finish", 0, false, "user handle missing"));
    lib::http::error(w, "login failed", 401);
    return;
  }
  // Kept for the comparison further down: the stored owner of the credential has to be the account
  // that the handle names.
  auto owner = users->credentialOwner(ctx, parsed->id);
  if (!owner) {
    // An unknown credential is an ordinary refusal and goes on to the audit; another error means
    // the lookup itself failed and is the server's.
    if (!lib::is(owner.error(), user::ErrNotFound)) {
      log->error("login: credential lookup failed", {{"error", owner.error()}});
      return internalError(w);
    }
    audit->Record(auditEvent(r, "login_finish", 0, false, "unknown credential"));
    // The words match the other refusals, but the status is its own constant, so a client can tell
    // a passkey unknown to the server from a failed signature.
    lib::http::error(w, "login failed", kUnknownCredentialStatus);
    return;
  }
  auto account = users->GetByHandle(ctx, *parsed->userHandle);
  if (!account) {
    log->warn("login: user lookup by handle failed", {{"error", account.error()}});
    audit->Record(auditEvent(r, "login_finish", 0, false, "user handle not found"));
    lib::http::error(w, "login failed", 401);
    return;
  }
  // The begin knew no account, so the status checks that loginBegin makes are made here, in the
  // same order: suspended first, then not yet active.
  if (account->Status == MemberStatus::Suspended) {
    audit->Record(auditEvent(r, "login_finish", account->ID, false, "account suspended"));
    lib::http::error(w, "account suspended", 403);
    return;
  }
  if (account->Status != MemberStatus::Active) {
    audit->Record(auditEvent(r, "login_finish", account->ID, false, "account pending"));
    lib::http::error(w, "account registration incomplete; add another authenticator", 403);
    return;
  }
  // Both budgets are reserved before the ownership check, so a mismatch can be charged to them
  // like any other failed attempt.
  auto byAddress = admitLoginFinish(w, r, *account);
  if (!byAddress) return;
  auto byCredential = admitCredential(w, r, *account, parsed->id);
  if (!byCredential) return;
  // A handle swapped onto someone else's passkey: judged and failed like a bad signature.
  if (*owner != account->ID) {
    log->warn("login: credential of another account", {{"user_id", account->ID}});
    byAddress->attempt.keep();
    byCredential->attempt.keep();
    audit->Record(
        auditEvent(r, "login_finish", account->ID, false, "credential of another account"));
    lib::http::error(w, "login failed", 401);
    return;
  }
  auto creds = users->ListCredentials(ctx, account->ID);
  if (!creds) {
    log->error("login: list credentials failed", {{"error", creds.error()}});
    return internalError(w);
  }
  user::WebAuthnUser wu{*account, std::move(*creds)};
  // Goes through judgeLogin like the sign-in by e-mail, so the two flows settle their budgets and
  // issue their sessions in the same way.
  judgeLogin(w, r, *account, *byAddress, *byCredential,
             authn->finishDiscoverableLogin(wu, state, *parsed));
}

}  // namespace auth::server
