#pragma once

// The invite tool's command line, duration syntax and environment file.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace invitecmd {

inline const lib::Sentinel ErrDurationTooLarge{"too large"};

// Decimal numbers with optional fractions and units (h, m, s, ms, us, µs, ns), optionally
// signed: "48h", "1h30m", "1.5h", "-90m", "0". A value past what std::chrono::nanoseconds holds,
// in any part or in their sum, fails with ErrDurationTooLarge (`time: invalid duration "2562048h":
// too large`), never wraps.
lib::Result<std::chrono::nanoseconds> parseDuration(std::string_view s);
// Whether a validity of d from now ends at a time the system clock can hold (up to 2262), with a
// day to spare for the moments between this check and the expiry's computation.
bool expiryFits(std::chrono::nanoseconds d);
// "168h0m0s", "1h30m0s", "1.5s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

struct Options {
  std::string email;
  std::string username;
  std::string baseURL = std::string("https://") + SITE_DOMAIN;
  std::chrono::nanoseconds ttl = std::chrono::hours(168);
  std::string envFile = "/etc/vontra-site/env";
  std::vector<std::string> roles;  // -role, as often as given: granted with player at activation
};

struct Parsed {
  enum class Outcome { Run, Help, UsageError };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // for UsageError
};

// Flags with one or two dashes, values after "=" or as the next argument; parsing stops at the
// first non-flag argument or at "--".
Parsed parseArgs(const std::vector<std::string>& args);
// The flag list with help texts and defaults.
std::string flagUsage();

// Sets each KEY=value of the file that is not already set in the environment.
lib::Status loadEnvFile(const std::string& path);

// RFC 3339 in local time with the offset ("2026-12-22T12:00:00+01:00", or "Z" in UTC).
std::string rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace invitecmd
