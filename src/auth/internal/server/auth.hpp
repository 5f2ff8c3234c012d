#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "auth/auth.hpp"
#include "auth/internal/audit/audit.hpp"
#include "auth/internal/authn/authn.hpp"
#include "auth/internal/config/config.hpp"
#include "auth/internal/invite/store.hpp"
#include "auth/internal/ratelimit/ratelimit.hpp"
#include "auth/internal/server/budgets.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/totp/store.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace auth::server {

// 16 random bytes as 32 lower-case hex characters: names a parked ceremony.
std::string newTxnID();

// What an enrolment finish reports.
struct Enrolment {
  std::int64_t enrolled = 0;
  std::string status;
};

// The body of a code setup finish or code login, with its place in the failure budgets.
struct codeRequest {
  std::string email;
  std::string code;
  std::string inviteToken;
  HeldAttempt attempt;
  lib::Context ctx;  // the attempt's, see attemptContext
};

// Shared by the passkey and one-time-code handlers; built once at mount time.
struct authHandler {
  authn::ServicePtr authn;
  user::StorePtr users;
  invite::StorePtr invites;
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

  // Authenticator-app codes.
  void totpSetupBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void totpSetupFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void totpLogin(lib::http::ResponseWriter& w, lib::http::Request& r) const;

  // Enrolment rules. resolveRegistrationUser answers the request itself when it refuses.
  std::optional<user::User> resolveRegistrationUser(lib::http::ResponseWriter& w,
                                                    lib::http::Request& r, std::string_view email,
                                                    std::string_view inviteToken) const;
  lib::Result<Enrolment> activateIfReady(const lib::Context& ctx, std::int64_t userID) const;
  void consumeInvite(lib::http::Request& r, std::string_view inviteToken) const;

  // The code budgets (per address and e-mail, per account) hold the attempt in req, or the
  // refusal is answered and false comes back.
  bool admitCode(lib::http::ResponseWriter& w, lib::http::Request& r, codeRequest& req) const;
  // The body of a code request, checked and admitted by the failure budgets; otherwise answered.
  std::optional<codeRequest> readCodeRequest(lib::http::ResponseWriter& w, lib::http::Request& r,
                                             bool withInvite) const;
  // True when the code is valid now and its time step was not accepted before (a code is good
  // once); otherwise the failure is kept in the budgets, audited and answered.
  bool codeAccepted(lib::http::ResponseWriter& w, lib::http::Request& r, codeRequest& req,
                    std::int64_t userID, std::string_view secret, std::string_view auditType) const;
};

std::string loginFinishBucket(const lib::http::Request& r, std::string_view email);
std::string loginFinishCredBucket(std::string_view credentialID);
// Keyed by the normalised e-mail, so case and white-space variants share one budget.
std::string totpFinishBucket(const lib::http::Request& r, std::string_view email);
// Failed codes for one account from every address.
std::string totpAccountBucket(std::string_view email);

inline constexpr ratelimit::Duration kHour = std::chrono::hours(1);

}  // namespace auth::server
