#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace auth::config {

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
  std::int64_t TotpFinishPerAccountPerHour = 20;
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
  std::string TOTPKey;

  bool IsDev() const { return Env == "dev"; }
  bool CookieSecure() const { return Env == "prod"; }
};

inline constexpr std::chrono::seconds kSessionTTL{14 * 24 * 3600};

// Reads a variable; empty and unset are the same.
using Lookup = std::function<std::string(std::string_view)>;

// Reads the environment once; all problems are reported together, joined by "; ".
lib::Result<Config> Load();
lib::Result<Config> loadFrom(const Lookup& env);

std::string getenv(const Lookup& env, std::string_view key, std::string_view def);
// Whole value as a signed decimal 64-bit integer; anything else gives def, silently.
std::int64_t getenvInt(const Lookup& env, std::string_view key, std::int64_t def);
// Split at commas, trim Unicode white space, drop empty pieces.
std::vector<std::string> splitCSV(std::string_view s);

// The process environment as a Lookup.
std::string processEnv(std::string_view key);

}  // namespace auth::config
