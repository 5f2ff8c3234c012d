#pragma once

// The invite tool's command line (-ttl a duration as lib::time reads one) and environment file.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace invitecmd {

// Whether a validity of d from now ends at a time the system clock can hold (up to 2262), with a
// day to spare for the moments between this check and the expiry's computation.
bool expiryFits(std::chrono::nanoseconds d);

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

}  // namespace invitecmd
