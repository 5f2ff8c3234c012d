// The names of sign-in and rate-limit events, as the site's metrics label them. Any thread.
#include "auth/observer.hpp"

namespace auth {

// Each overload turns an event enum into a fixed label. The switches have no default, so a
// compiler that warns of unhandled enumerators can point out a forgotten one, while a value
// outside the enum ends at "unknown". The views refer to string literals, so they stay valid for
// the whole run.
std::string_view Name(SignInMethod m) {
  switch (m) {
    case SignInMethod::Passkey:
      return "passkey";
    case SignInMethod::Totp:
      return "totp";
  }
  return "unknown";
}

std::string_view Name(SignInOutcome o) {
  switch (o) {
    case SignInOutcome::Success:
      return "success";
    case SignInOutcome::Failure:
      return "failure";
    case SignInOutcome::RateLimited:
      return "rate_limited";
    case SignInOutcome::Error:
      return "error";
  }
  return "unknown";
}

std::string_view Name(Limit l) {
  switch (l) {
    case Limit::RegisterBegin:
      return "register_begin";
    case Limit::LoginBegin:
      return "login_begin";
    case Limit::LoginFinish:
      return "login_finish";
    case Limit::LoginFinishCredential:
      return "login_finish_credential";
    case Limit::TotpFinish:
      return "totp_finish";
  }
  return "unknown";
}

}  // namespace auth
