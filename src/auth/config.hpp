#pragma once

// The auth side's settings, read once from the environment (LoadConfig) and passed by value.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace auth {

// "dev" or "prod", compared case-sensitively.
using Environment = std::string;

// Limits per hour; what each counts is up to the code applying it.
struct RateLimitConfig {
  std::int64_t RegisterBeginPerHour = 5;
  std::int64_t LoginBeginPerHour = 30;
  std::int64_t LoginFinishPerHour = 6;
  std::int64_t LoginFinishPerCredentialPerHour = 6;
  std::int64_t TotpFinishPerHour = 6;
  // Failed codes per account across all addresses, so many addresses buy no extra guesses.
  std::int64_t totpFinishPerAccountPerHour = 20;
  // Changes a member makes on the account page (adding, renaming and removing sign-in methods,
  // ending sessions).
  std::int64_t accountChangesPerHour = 30;
  // Changes an admin makes in the console (every call but a GET), per admin.
  std::int64_t adminChangesPerHour = 120;
};

struct Config {
  std::string PostgresDSN;
  std::string RedisAddr;
  std::string RedisPassword;
  std::string SessionHMACKey;  // raw bytes of the variable
  Environment Env;
  std::chrono::seconds SessionTTL{0};
  std::string WebAuthnRPID;
  std::string WebAuthnRPDisplayName;
  std::vector<std::string> WebAuthnRPOrigins;
  std::vector<std::string> AllowedOrigins;
  RateLimitConfig RateLimit;
  std::int64_t MinCredentialsForActive = 0;
  // 32 bytes protecting one-time-code secrets at rest (AUTH_TOTP_KEY, base64). Required in
  // "prod"; in "dev" it is derived from SessionHMACKey when unset.
  std::string totpKey;

  bool IsDev() const { return Env == "dev"; }
  bool CookieSecure() const { return Env == "prod"; }
};

}  // namespace auth
