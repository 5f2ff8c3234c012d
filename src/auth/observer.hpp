#pragma once

// What the auth side tells an observer of its sign-ins and rate-limit refusals (the site's
// metrics), and the names those events go by. Any thread.

#include <cstdint>
#include <string_view>

namespace auth {

// How a sign-in finish ended: a session issued; refused (a bad code or assertion, an unknown
// ceremony or account, a suspended one, a malformed body); refused by a failure budget; or
// failed on the server's side.
enum class SignInMethod : std::uint8_t { Passkey, Totp };
enum class SignInOutcome : std::uint8_t { Success, Failure, RateLimited, Error };
inline constexpr int kSignInMethods = 2;
inline constexpr int kSignInOutcomes = 4;

// The rate limits, as a refusal names them (the metrics' "budget" label).
enum class Limit : std::uint8_t {
  RegisterBegin,          // registration and code setup begins per address
  LoginBegin,             // passkey login begins per address
  LoginFinish,            // failed passkey logins per address and e-mail
  LoginFinishCredential,  // failed passkey logins per credential
  TotpFinish,             // failed codes per address and e-mail, or per account
};
inline constexpr int kLimits = 5;

std::string_view Name(SignInMethod m);
std::string_view Name(SignInOutcome o);
std::string_view Name(Limit l);

// Told of sign-ins and rate-limit refusals, for metrics. Called on request threads, concurrently:
// implementations are quick, thread-safe and never block.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void signIn(SignInMethod method, SignInOutcome outcome) = 0;
  virtual void rateLimited(Limit limit) = 0;
};

}  // namespace auth
