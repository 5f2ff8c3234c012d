// The account page's handlers: a member's passkeys, authenticator app, sessions and activity.
// Sign-in methods change only soon after a sign-in, and every change counts in the member's
// hourly budget. On the worker pool.
#include "auth/internal/server/account.hpp"

#include <cassert>

#include "auth/internal/aaguid/aaguid.hpp"
#include "auth/internal/account/passkey_kind.hpp"
#include "auth/internal/server/budgets.hpp"
#include "auth/internal/server/handlers.hpp"
#include "auth/internal/server/helpers.hpp"
#include "auth/internal/session/session.hpp"
#include "auth/internal/totp/totp.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "lib/time/rfc3339.hpp"
#include "lib/webauthn/response.hpp"

namespace auth::server {
namespace {

// Names the parked challenge in both the begin and the finish, so the two must use the same
// constant. Registration by invite parks under "register" and sign-in under "login", which keeps a
// transaction from one flow from being asked for under another's name.
constexpr std::string_view kCeremony = "account-passkey";
constexpr std::string_view kDefaultPasskeyName = "Passkey";

// The one place that asks the authenticator list: "" for a model it does not know.
std::string_view authenticatorName(std::string_view aaguid) {
  return aaguid::name(aaguid);
}

// An absent time becomes JSON null rather than an empty string or a missing key, so the page finds
// the same keys in each object.
lib::json::Value rfc3339OrNull(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return nullptr;
  return lib::time::formatRFC3339(*t);
}

// Picks the first name there is: the member's own, then the authenticator's model, then "Passkey".
// A passkey with an empty Name and an AAGUID the list does not know is therefore shown as
// "Passkey".
std::string displayName(const account::Passkey& p) {
  if (!p.Name.empty()) return p.Name;
  std::string_view known = authenticatorName(p.AAGUID);
  return std::string(known.empty() ? kDefaultPasskeyName : known);
}

// The shape shared by the overview's list and the answer to a rename. The id goes out as base64url
// because the raw id is bytes; credentialID decodes the same text when the page sends it back.
// "authenticator" may be empty, while "name" falls back through displayName.
lib::json::Value passkeyJSON(const account::Passkey& p) {
  return lib::json::Object{
      {"authenticator", std::string(authenticatorName(p.AAGUID))},
      {"created_at", lib::time::formatRFC3339(p.CreatedAt)},
      {"id", lib::crypto::base64UrlEncode(p.ID)},
      {"kind", std::string(account::passkeyKind(p.backupEligible, p.backupState, p.transports))},
      {"last_used_at", rfc3339OrNull(p.lastUsedAt)},
      {"name", displayName(p)},
      {"synced", p.backupState},
  };
}

// Counts code points by skipping continuation bytes, those of the form 10xxxxxx. For the two bytes
// C3 A9, C3 masked with C0 gives C0 and counts, A9 gives 80 and does not, so the length is 1. The
// text is not checked for being valid UTF-8.
std::size_t utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Tells the client nothing of the cause, so the callers log the error before they come here.
void internalError(lib::http::ResponseWriter& w) {
  lib::http::error(w, "internal server error", 500);
}

// One answer for an id that cannot be decoded and for one the store does not find for this member,
// so the two look alike from outside.
void notFound(lib::http::ResponseWriter& w) {
  lib::http::error(w, "not found", 404);
}

// The member behind the request; requireSession has put it there.
session::Session member(const lib::http::Request& r) {
  // A handler calling this must be mounted behind the session check: there is no answer for a
  // request without a session, and the assert states that precondition. The session is returned by
  // value, so it does not depend on the request's context afterwards.
  auto s = session::FromContext(r.context());
  assert(s);
  return *s;
}

// Refuses a session signed in too long ago to add or remove a sign-in method.
bool recentlySignedIn(lib::http::ResponseWriter& w, const session::Session& s) {
  // Age is counted from the session's creation, not from its last use, and the limit itself still
  // passes: with ten minutes, a session made at 12:00:00 is good through 12:10:00. On false the
  // 403 is already written and the caller must simply return.
  if (std::chrono::system_clock::now() - s.CreatedAt <= kRecentSignIn) return true;
  lib::http::error(w, "sign in again to change sign-in methods", 403);
  return false;
}

// One change in the member's hourly budget; every change counts, as every begin does.
bool admitChange(const authHandler& h, lib::http::ResponseWriter& w, std::int64_t userID) {
  // The key holds the member's id and no kind of change, so renames, removals, begins and session
  // endings draw on the same hourly count, whichever session or address they come from.
  auto admission = reserveAttempt(
      h.limiter, h.log,
      {{"account:change:user:" + std::to_string(userID), h.cfg.RateLimit.accountChangesPerHour}},
      kHour, "account", "ratelimit check failed (failing open)");
  // The refusal is answered here, with the wait the limiter gave; the caller has nothing to add
  // and must return.
  if (admission.refused()) {
    h.log->info("account: rate-limited",
                {{"user_id", userID}, {"retry_after", admission.refusedFor}});
    ratelimit::RespondLimited(w, admission.refusedFor);
    return false;
  }
  // Kept before the change is tried, so one that later fails or is refused has still used its
  // place in the budget.
  admission.attempt.keep();
  return true;
}

// Puts a floor of one under the setting: 0 or a negative number becomes 1, and 2 stays 2. Without
// it a removal could be told that zero remaining sign-in methods are enough.
std::int64_t minFactors(const config::Config& cfg) {
  return cfg.MinCredentialsForActive < 1 ? 1 : cfg.MinCredentialsForActive;
}

// The raw credential id of a request's "id"; nullopt (answered 404, as an id of another member
// is) when it is missing or not base64url.
std::optional<std::string> credentialID(lib::http::ResponseWriter& w, std::string_view text) {
  auto id = lib::crypto::base64UrlDecode(text);
  // An empty result is refused along with a failed decode, so a body without an "id" does not
  // reach the store as an empty credential id.
  if (!id || id->empty()) {
    notFound(w);
    return std::nullopt;
  }
  return id;
}

}  // namespace

// Loads the member's data in separate reads and answers with one JSON object, or with an error if
// a read fails; no partial page is sent. The profile is read first because its absence has a
// meaning of its own.
void AccountHandler::overview(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const auto s = member(r);
  const auto& ctx = r.context();
  auto profile = accounts->profileOf(ctx, s.UserID);
  if (!profile) {
    // The session is valid but its account is not found, so the request is treated as not signed
    // in rather than as a server fault.
    if (lib::is(profile.error(), account::ErrNotFound)) {
      lib::http::error(w, "unauthorized", 401);
      return;
    }
    auth->log->error("account: profile failed", {{"error", profile.error()}});
    return internalError(w);
  }
  // These four reads are all made before a result is looked at, and each is independent of the
  // others.
  auto passkeys = accounts->passkeys(ctx, s.UserID);
  auto app = accounts->totpState(ctx, s.UserID);
  auto live = auth->sessions->listLive(ctx, s.UserID);
  auto recent = events->recent(ctx, s.UserID, kActivityEvents);
  // Points at the first failure in the order of the reads; if the app state and the activity both
  // failed, the app's error is the one logged. The pointer refers into the results above, which
  // live to the end of the method. The results may be dereferenced once this is null.
  const lib::Error* failed = !passkeys ? &passkeys.error()
                             : !app    ? &app.error()
                             : !live   ? &live.error()
                             : !recent ? &recent.error()
                                       : nullptr;
  if (failed != nullptr) {
    auth->log->error("account: overview failed", {{"error", *failed}});
    return internalError(w);
  }
  lib::json::Array passkeyList;
  for (const auto& p : *passkeys)
    passkeyList.push_back(passkeyJSON(p));
  lib::json::Array sessionList;
  for (const auto& one : *live) {
    // The session's ID is compared here to mark the current one but is not itself put in the
    // answer. The page gets the handle instead, which is what revokeSession takes.
    sessionList.emplace_back(
        lib::json::Object{{"created_at", lib::time::formatRFC3339(one.CreatedAt)},
                          {"current", one.ID == s.ID},
                          {"expires_at", lib::time::formatRFC3339(one.ExpiresAt)},
                          {"handle", one.handle},
                          {"ip", one.IP},
                          {"user_agent", one.UserAgent}});
  }
  lib::json::Array activity;
  for (const auto& e : *recent) {
    activity.emplace_back(lib::json::Object{{"created_at", lib::time::formatRFC3339(e.at)},
                                            {"detail", e.event.Detail},
                                            {"ip", e.event.IP},
                                            {"ok", e.event.OK},
                                            {"type", e.event.Type},
                                            {"user_agent", e.event.UserAgent}});
  }
  writeJSON(
      w, 200,
      lib::json::Object{
          {"activity", std::move(activity)},
          {"created_at", lib::time::formatRFC3339(profile->CreatedAt)},
          {"email", profile->Email},
          {"passkeys", std::move(passkeyList)},
          {"sessions", std::move(sessionList)},
          {"status", statusText(profile->Status)},
          {"totp", lib::json::Object{{"created_at", rfc3339OrNull(app->CreatedAt)},
                                     {"enrolled", app->enrolled}}},
          {"username", profile->Username},
          // What the page needs to tell the member's password manager which passkeys
          // still count.
          {"webauthn",
           lib::json::Object{{"rp_id", auth->cfg.WebAuthnRPID},
                             {"user_id", lib::crypto::base64UrlEncode(profile->WebAuthnHandle)}}},
      });
}

// First half of adding a passkey: makes registration options for the signed-in member and parks
// the matching challenge for passkeyFinish. The change is charged here, so the finish does not
// charge it again.
void AccountHandler::passkeyBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const auto s = member(r);
  // The order matters: a session that is too old is turned away before admitChange, so it does not
  // use up the hourly budget. Whichever check fails has already answered.
  if (!recentlySignedIn(w, s) || !admitChange(*auth, w, s.UserID)) return;
  auto account = auth->users->Get(r.context(), s.UserID);
  if (!account) {
    auth->log->error("account: get user failed", {{"error", account.error()}});
    return internalError(w);
  }
  auto creds = auth->users->ListCredentials(r.context(), s.UserID);
  if (!creds) {
    auth->log->error("account: list credentials failed", {{"error", creds.error()}});
    return internalError(w);
  }
  // The credentials are moved into the user object, so creds must not be read after this. They are
  // what excludeExisting works from: WebAuthn's exclude list lets an authenticator decline to make
  // a second passkey for the same account.
  user::WebAuthnUser wu{*account, std::move(*creds)};
  // A resident key where the authenticator can keep one, so the new passkey offers itself in
  // the login page's autofill.
  auto begun =
      auth->authn->BeginRegistration(wu, {.excludeExisting = true, .residentKey = "preferred"});
  if (!begun) {
    auth->log->error("account: begin registration failed", {{"error", begun.error()}});
    return internalError(w);
  }
  std::string txn = newTxnID();
  // Parked before the options are sent, since an answer without a stored challenge could not be
  // finished. The transaction id is the page's key to it.
  if (auto st = auth->authn->Challenges->Put(r.context(), kCeremony, txn, begun->session); !st) {
    auth->log->error("account: save challenge failed", {{"error", st.error()}});
    return internalError(w);
  }
  // The options are already JSON text; Raw puts them into the object as they are instead of as a
  // quoted string.
  writeJSON(w, 200,
            lib::json::Object{{"options", lib::json::Raw{begun->options}}, {"txn_id", txn}});
}

// Second half of adding a passkey: checks the browser's response against the parked challenge and
// stores the credential. The cheap checks on the body and the session's age come before the
// challenge is fetched, so failing them does not touch the transaction.
void AccountHandler::passkeyFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const auto s = member(r);
  std::string txn;
  // Optional, so a body without "response" can be told from one that has it and is answered 400
  // below.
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
  // Asked again because time passes between the two halves: a begin nine minutes after sign-in
  // passes, and its finish at eleven minutes is refused.
  if (!recentlySignedIn(w, s)) return;
  auto state = auth->authn->Challenges->Get(r.context(), kCeremony, txn);
  auto account = auth->users->Get(r.context(), s.UserID);
  if (!account) {
    auth->log->error("account: get user failed", {{"error", account.error()}});
    return internalError(w);
  }
  // A ceremony begun for another member is as good as none.
  if (!state || state->userId != account->WebAuthnHandle) {
    lib::http::error(w, "transaction expired or unknown", 400);
    return;
  }
  // Listed afresh rather than carried over from the begin, so the verification sees the
  // credentials as they are now.
  auto creds = auth->users->ListCredentials(r.context(), s.UserID);
  if (!creds) {
    auth->log->error("account: list credentials failed", {{"error", creds.error()}});
    return internalError(w);
  }
  auto parsed = lib::webauthn::parseCredentialCreationResponse(response->text);
  if (!parsed) {
    lib::http::error(w, "invalid credential response", 400);
    return;
  }
  user::WebAuthnUser wu{*account, std::move(*creds)};
  auto credential = auth->authn->FinishRegistration(wu, *state, *parsed);
  if (!credential) {
    auth->log->warn("account: credential verification failed",
                    {{"error", credential.error()}, {"user_id", s.UserID}});
    // A failed verification is recorded in the member's activity as well as logged. The audit
    // detail stays general; the exact error goes to the log.
    auth->audit->Record(
        auditEvent(r, "passkey_added", s.UserID, false, "credential verification failed"));
    lib::http::error(w, "credential verification failed", 400);
    return;
  }
  if (auto st = auth->users->AddCredential(detachedWriteContext(), s.UserID, *credential); !st) {
    // A duplicate is detected by the insert itself, not by a lookup beforehand, so two finishes
    // racing with the same passkey are still told apart. It is the client's conflict, hence 409
    // and no error in the log.
    if (user::isUniqueViolation(st.error())) {
      lib::http::error(w, "this passkey is already registered", 409);
      return;
    }
    auth->log->error("account: store credential failed", {{"error", st.error()}});
    return internalError(w);
  }
  // Name is left empty on purpose of the lookup: displayName then falls to the model's name, or to
  // "Passkey" for an unknown model. The id and AAGUID come from the verified credential, not from
  // the request body.
  account::Passkey added{.ID = credential->id, .AAGUID = credential->aaguid};
  std::string name = displayName(added);
  auth->audit->Record(auditEvent(r, "passkey_added", s.UserID, true, name));
  writeJSON(
      w, 200,
      lib::json::Object{{"id", lib::crypto::base64UrlEncode(credential->id)}, {"name", name}});
}

// Needs no recent sign-in, because a name does not change how the member can sign in. It still
// counts in the hourly budget, but after the name is checked, so a bad name costs nothing.
void AccountHandler::passkeyRename(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const auto s = member(r);
  std::string idText, name;
  if (!decodeBody(r, [&](lib::json::Fields& f) {
        f.field("id", idText);
        f.field("name", name);
      })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  // A view into name, which must stay alive and unchanged until the rename below is done.
  std::string_view trimmed = lib::text::trimSpace(name);
  std::size_t length = utf8Length(trimmed);
  // Measured in characters after trimming, so a name of spaces has length 0 and is refused, and 64
  // two-byte letters pass although they take 128 bytes. The message spells out the limit by hand
  // and must change together with kMaxPasskeyName.
  if (length < 1 || length > kMaxPasskeyName) {
    lib::http::error(w, "name must be 1 to 64 characters", 400);
    return;
  }
  if (!admitChange(*auth, w, s.UserID)) return;
  auto id = credentialID(w, idText);
  if (!id) return;
  // The member's id goes along with the credential id, which ties the rename to the member's own
  // passkeys. ErrNotFound becomes the same 404 as an unreadable id.
  auto renamed = accounts->rename(r.context(), s.UserID, *id, trimmed);
  if (!renamed) {
    if (lib::is(renamed.error(), account::ErrNotFound)) return notFound(w);
    auth->log->error("account: rename passkey failed", {{"error", renamed.error()}});
    return internalError(w);
  }
  auth->audit->Record(auditEvent(r, "passkey_renamed", s.UserID, true, renamed->Name));
  writeJSON(w, 200, passkeyJSON(*renamed));
}

// Removes one passkey and reports in the audit how many sessions ended with it. Both gates come
// before the id is decoded, so an unreadable id also uses one change.
void AccountHandler::passkeyRemove(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const auto s = member(r);
  std::string idText;
  if (!decodeBody(r, [&](lib::json::Fields& f) { f.field("id", idText); })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  if (!recentlySignedIn(w, s) || !admitChange(*auth, w, s.UserID)) return;
  auto id = credentialID(w, idText);
  if (!id) return;
  // The least number of methods that must remain is handed to the store instead of being checked
  // here first; a count made in this handler could be out of date by the time of the removal. On
  // success the result is the number of sessions ended.
  auto ended = accounts->removePasskey(r.context(), s.UserID, *id, minFactors(auth->cfg));
  if (!ended) {
    if (lib::is(ended.error(), account::ErrNotFound)) return notFound(w);
    // A refusal by rule, not a fault: it answers 409 and is not logged as an error.
    if (lib::is(ended.error(), account::ErrLastFactor)) {
      lib::http::error(w, "cannot remove your last sign-in method", 409);
      return;
    }
    auth->log->error("account: remove passkey failed", {{"error", ended.error()}});
    return internalError(w);
  }
  auth->audit->Record(auditEvent(r, "passkey_removed", s.UserID, true,
                                 "sessions ended: " + std::to_string(*ended)));
  writeJSON(w, 200, lib::json::Object{{"status", "removed"}});
}

// Makes a new secret and stores it as pending. It takes effect when totpFinish has seen a right
// code for it, so a setup left halfway does not put an untested secret in use.
void AccountHandler::totpBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const auto s = member(r);
  if (!recentlySignedIn(w, s) || !admitChange(*auth, w, s.UserID)) return;
  auto account = auth->users->Get(r.context(), s.UserID);
  if (!account) {
    auth->log->error("account: get user failed", {{"error", account.error()}});
    return internalError(w);
  }
  auto secret = totp::GenerateSecret(account->Email, SITE_DOMAIN);
  if (!secret) {
    auth->log->error("account: generate totp secret failed", {{"error", secret.error()}});
    return internalError(w);
  }
  if (auto st = auth->totp->setPending(r.context(), s.UserID, secret->secret); !st) {
    auth->log->error("account: store totp secret failed", {{"error", st.error()}});
    return internalError(w);
  }
  // The same secret in three forms: a link for an app on this device, an image to scan and the
  // text to type in.
  writeJSON(
      w, 200,
      lib::json::Object{
          {"otpauth_url", secret->uri}, {"qr", secret->qrDataUri}, {"secret", secret->secret}});
}

// Proves that the member's app holds the pending secret, then promotes it. No change is charged,
// since totpBegin has done that; wrong codes count against the code sign-in budgets instead.
void AccountHandler::totpFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const auto s = member(r);
  CodeRequest req;
  if (!decodeBody(r, [&](lib::json::Fields& f) { f.field("code", req.code); })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  if (req.code.empty()) {
    lib::http::error(w, "code is required", 400);
    return;
  }
  if (!recentlySignedIn(w, s)) return;
  auto account = auth->users->Get(r.context(), s.UserID);
  if (!account) {
    auth->log->error("account: get user failed", {{"error", account.error()}});
    return internalError(w);
  }
  // The code sign-in budgets, keyed by the member's own address: a stolen session buys no more
  // guesses than the login page gives.
  req.email = account->Email;
  // The e-mail must be set before this call. On false the refusal is already answered; on true
  // req.attempt holds the reservation that is kept or released once the code is judged.
  if (!auth->admitCode(w, r, req)) return;
  req.ctx = attemptContext(r);
  auto pending = auth->totp->getPending(req.ctx, s.UserID);
  if (!pending) {
    // No row means there is no setup to finish, which is the member's to correct, so it answers
    // 400. Other errors are the server's and are logged.
    if (!lib::is(pending.error(), lib::pg::ErrNoRows)) {
      auth->log->error("account: get pending totp secret failed", {{"error", pending.error()}});
      return internalError(w);
    }
    lib::http::error(w, "set up the authenticator app first", 400);
    return;
  }
  auto step = totp::validateStep(req.code, pending->secret);
  if (!step) {
    // A wrong code keeps its place in the budget, which is what limits guessing.
    req.attempt.keep();
    auth->audit->Record(auditEvent(r, "totp_added", s.UserID, false, "totp code invalid"));
    lib::http::error(w, "invalid code", 401);
    return;
  }
  // Released as soon as the code proves right, before the promotion, so a storage failure after
  // this does not count as a wrong guess.
  req.attempt.release();
  // The secret that was judged and the step its code matched are passed on together, so the
  // promotion concerns that secret and not whatever a second read might find.
  auto promoted = auth->totp->promotePending(detachedWriteContext(), s.UserID, *pending, *step);
  if (!promoted) {
    auth->log->error("account: promote totp secret failed", {{"error", promoted.error()}});
    return internalError(w);
  }
  // The call worked but promoted nothing: the judged setup is no longer there to promote. It is
  // answered like a setup that was not begun.
  if (!*promoted) {
    lib::http::error(w, "set up the authenticator app first", 400);
    return;
  }
  // A replaced app's secret is gone as surely as a removed one's: so are its sessions, but the
  // one making the change.
  if (auto ended = auth->sessions->revokeOtherCodeSessions(detachedWriteContext(), s.UserID, s.ID);
      !ended) {
    auth->log->error("account: end sessions of the replaced app failed",
                     {{"user_id", s.UserID}, {"error", ended.error()}});
  }
  auth->audit->Record(auditEvent(r, "totp_added", s.UserID, true, "authenticator app verified"));
  writeJSON(w, 200, lib::json::Object{{"status", "enrolled"}});
}

// The authenticator app's counterpart of passkeyRemove, with the same gates, the same floor on
// remaining methods and the same 404 and 409 answers. There is no body to read, as the member's id
// says which app is meant.
void AccountHandler::totpRemove(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const auto s = member(r);
  if (!recentlySignedIn(w, s) || !admitChange(*auth, w, s.UserID)) return;
  auto ended = accounts->removeTotp(r.context(), s.UserID, minFactors(auth->cfg));
  if (!ended) {
    if (lib::is(ended.error(), account::ErrNotFound)) return notFound(w);
    if (lib::is(ended.error(), account::ErrLastFactor)) {
      lib::http::error(w, "cannot remove your last sign-in method", 409);
      return;
    }
    auth->log->error("account: remove totp failed", {{"error", ended.error()}});
    return internalError(w);
  }
  auth->audit->Record(
      auditEvent(r, "totp_removed", s.UserID, true, "sessions ended: " + std::to_string(*ended)));
  writeJSON(w, 200, lib::json::Object{{"status", "removed"}});
}

// Ends one session named by the handle from the overview. An old sign-in is enough, since no
// sign-in method changes and a member should be able to end a strange session without signing in
// again.
void AccountHandler::revokeSession(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const auto s = member(r);
  std::string handle;
  if (!decodeBody(r, [&](lib::json::Fields& f) { f.field("handle", handle); })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  if (!admitChange(*auth, w, s.UserID)) return;
  // Checked after the budget, so an empty handle also uses one change, and it is answered like an
  // unknown one.
  if (handle.empty()) return notFound(w);
  if (auto st = auth->sessions->revokeByHandle(r.context(), s.UserID, handle); !st) {
    if (lib::is(st.error(), session::ErrNotFound)) return notFound(w);
    auth->log->error("account: revoke session failed", {{"error", st.error()}});
    return internalError(w);
  }
  auth->audit->Record(auditEvent(r, "session_revoked", s.UserID, true, "one session ended"));
  writeJSON(w, 200, lib::json::Object{{"status", "revoked"}});
}

// Ends the member's sessions except the one making the request, whose ID is passed as the one to
// spare. Having no others is no error: the answer is then "revoked" with 0.
void AccountHandler::revokeOtherSessions(lib::http::ResponseWriter& w,
                                         lib::http::Request& r) const {
  const auto s = member(r);
  if (!admitChange(*auth, w, s.UserID)) return;
  auto n = auth->sessions->revokeOthers(r.context(), s.UserID, s.ID);
  if (!n) {
    auth->log->error("account: revoke other sessions failed", {{"error", n.error()}});
    return internalError(w);
  }
  auth->audit->Record(auditEvent(r, "session_revoked", s.UserID, true,
                                 "other sessions ended: " + std::to_string(*n)));
  writeJSON(w, 200, lib::json::Object{{"revoked", *n}});
}

// Wraps the page so that a missing session leads to a redirect instead of the precondition that
// member() asserts: this is opened by a browser, not called as an API. The page is moved into the
// returned handler, which owns it from then on.
lib::http::Handler accountPage(lib::http::Handler page) {
  return [page = std::move(page)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    if (!session::FromContext(r.context())) {
      lib::http::redirect(w, r, "/login", 302);
      return;
    }
    page(w, r);
  };
}

}  // namespace auth::server
