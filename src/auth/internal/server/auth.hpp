#pragma once

// The sign-in and enrolment handlers (passkeys, authenticator-app codes, invites and recovery
// links) with the failure budgets they keep, and the rate-limit keys they share. Built once at
// mount; the handlers run on the worker pool and block on PostgreSQL and Redis.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "auth/internal/audit/audit.hpp"
#include "auth/internal/authn/authn.hpp"
#include "auth/internal/config/config.hpp"
#include "auth/internal/invite/store.hpp"
#include "auth/internal/ratelimit/ratelimit.hpp"
#include "auth/internal/recovery/store.hpp"
#include "auth/internal/server/budgets.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/totp/store.hpp"
#include "auth/internal/user/store.hpp"
#include "auth/observer.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace auth::server {

// 16 random bytes as 32 lower-case hex characters: names a parked ceremony.
std::string newTxnID();

// What an enrolment finish reports.
struct Enrolment {
  std::int64_t enrolled = 0;
  MemberStatus status = MemberStatus::Pending;
};

// The body of a code setup finish or code login, with its place in the failure budgets.
struct CodeRequest {
  std::string email;
  std::string code;
  std::string inviteToken;
  std::string recoveryToken;
  HeldAttempt attempt;
  lib::Context ctx;  // the attempt's, see attemptContext
};

// The account an invite lets enrol, and the invite (its stored form, as the column holds it).
struct RegistrationTarget {
  user::User account;
  std::string invite;
};

// The account a recovery link is for, and the link.
struct RecoveryTarget {
  user::User account;
  recovery::Link link;
};

// Shared by the passkey and one-time-code handlers; built once at mount time.
struct authHandler {
  authn::ServicePtr authn;
  user::StorePtr users;
  invite::StorePtr invites;
  recovery::StorePtr recoveries;
  std::shared_ptr<const totp::Store> totp;
  session::StorePtr sessions;
  ratelimit::LimiterPtr limiter;
  audit::LoggerPtr audit;
  std::shared_ptr<auth::Observer> observer;  // told of budget refusals
  config::Config cfg;
  lib::log::LoggerPtr log;

  // Passkeys.
  void registerBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void registerFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void loginBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void loginFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  // No e-mail: the browser offers the passkeys it holds for this site (autofill), and the finish
  // finds the account by the chosen passkey's user handle.
  void loginDiscoverableBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  // loginFinish for a ceremony that names no account.
  void loginFinishDiscoverable(lib::http::ResponseWriter& w, lib::http::Request& r,
                               const lib::Context& ctx, const lib::webauthn::SessionData& state,
                               std::string_view response) const;
  // The failure budgets of a passkey finish, per address and e-mail and per credential; each
  // answers the request itself (429) and gives nothing when it refuses.
  std::optional<Admission> admitLoginFinish(lib::http::ResponseWriter& w, lib::http::Request& r,
                                            const user::User& account) const;
  std::optional<Admission> admitCredential(lib::http::ResponseWriter& w, lib::http::Request& r,
                                           const user::User& account,
                                           const std::string& credentialID) const;
  // The verdict on an assertion: a failure kept in both budgets and answered 401, or a success
  // that hands them back and completes the sign-in.
  void judgeLogin(lib::http::ResponseWriter& w, lib::http::Request& r, const user::User& account,
                  Admission& byAddress, Admission& byCredential,
                  lib::Result<lib::webauthn::Credential> credential) const;
  // A verified assertion: the passkey's counters and the sign-in time written back, the session
  // issued and the answer written.
  void completeLogin(lib::http::ResponseWriter& w, lib::http::Request& r, const user::User& account,
                     const lib::webauthn::Credential& credential) const;

  // Authenticator-app codes.
  void totpSetupBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void totpSetupFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void totpLogin(lib::http::ResponseWriter& w, lib::http::Request& r) const;

  // Enrolment rules. resolveRegistrationUser answers the request itself when it refuses.
  std::optional<RegistrationTarget> resolveRegistrationUser(lib::http::ResponseWriter& w,
                                                            lib::http::Request& r,
                                                            std::string_view email,
                                                            std::string_view inviteToken) const;
  // Inside the enrolment's transaction, after the factor is stored: an account that becomes
  // active gets "player" and roles.
  lib::Result<Enrolment> activateIfReady(lib::pg::Tx& tx, std::int64_t userID,
                                         const std::vector<std::string>& roles) const;
  // Stores a factor of an account enrolling by invite with storeFactor, under the invite the
  // enrolment began with (see invite::Store::Enrol), consumes it and activates the account when
  // it has enough factors, granting "player" and the invite's roles, all in one transaction.
  // Answers the request itself when that fails: 403 "registration requires an invite" when the
  // invite was revoked meanwhile.
  std::optional<Enrolment> enrolByInvite(
      lib::http::ResponseWriter& w, lib::http::Request& r, const user::User& account,
      std::string_view invite, std::string_view auditType,
      const std::function<lib::Status(lib::pg::Tx&)>& storeFactor) const;

  // Recovery links, the one way to enrol for an active account. resolveRecoveryUser answers the
  // request itself when it refuses: as a used invite for a link that cannot be used, 403 for a
  // suspended account.
  std::optional<RecoveryTarget> resolveRecoveryUser(lib::http::ResponseWriter& w,
                                                    lib::http::Request& r,
                                                    std::string_view token) const;
  // Stores the new factor with enrol while using the link (stored: its column value), then
  // audits and answers like the enrolment's finish; the link's refusals are answered as
  // resolveRecoveryUser's are.
  void finishRecovery(lib::http::ResponseWriter& w, lib::http::Request& r,
                      const user::User& account, std::string_view stored, std::string_view factor,
                      const std::function<lib::Status(lib::pg::Tx&)>& enrol,
                      bool withSessionFlag) const;
  // The app setup finish of a recovery link whose page was offered a secret.
  void recoveryTotpFinish(lib::http::ResponseWriter& w, lib::http::Request& r, CodeRequest& req,
                          const user::User& account, const recovery::Link& link) const;

  // The code budgets (per address and e-mail, per account) hold the attempt in req, or the
  // refusal is answered and false comes back.
  bool admitCode(lib::http::ResponseWriter& w, lib::http::Request& r, CodeRequest& req) const;
  // The body of a code request, checked and admitted by the failure budgets; otherwise answered.
  std::optional<CodeRequest> readCodeRequest(lib::http::ResponseWriter& w, lib::http::Request& r,
                                             bool withInvite) const;
  // True when the code is valid now and its time step was not accepted before (a code is good
  // once); otherwise the failure is kept in the budgets, audited and answered.
  bool codeAccepted(lib::http::ResponseWriter& w, lib::http::Request& r, CodeRequest& req,
                    std::int64_t userID, std::string_view secret, std::string_view auditType) const;
};

std::string loginFinishBucket(const lib::http::Request& r, std::string_view email);
std::string loginFinishCredBucket(std::string_view credentialID);
// The per-address begin budget of discoverable sign-ins: a counter of its own, so that a login
// page opened many times never uses up the e-mail sign-in's begins.
inline constexpr std::string_view kLoginDiscoverableBeginPrefix = "login:discoverable:begin";
// A discoverable sign-in whose passkey the server does not hold answers with this status (and the
// usual "login failed"), so the page can tell the browser to forget that passkey.
inline constexpr int kUnknownCredentialStatus = 404;
// Keyed by the normalised e-mail, so case and white-space variants share one budget.
std::string totpFinishBucket(const lib::http::Request& r, std::string_view email);
// Failed codes for one account from every address.
std::string totpAccountBucket(std::string_view email);

inline constexpr ratelimit::Duration kHour = std::chrono::hours(1);

}  // namespace auth::server
