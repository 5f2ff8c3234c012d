#pragma once

// Reading the auth settings from the environment, or from a lookup a test hands in, and the
// small readers of variables it uses (defaults, integers, comma lists).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/config.hpp"
#include "lib/errors/errors.hpp"

namespace auth::config {

using Environment = auth::Environment;
using RateLimitConfig = auth::RateLimitConfig;
using Config = auth::Config;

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
