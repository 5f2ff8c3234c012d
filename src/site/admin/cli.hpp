#pragma once

// What the operator's subcommands of `site` share: their flags, their settings (the environment,
// else the settings file the invite tool reads), the database connection, output as text or
// JSON lines, and one-line failures.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/json/json.hpp"
#include "lib/pg/pg.hpp"

namespace site::admin {

struct FlagDef {
  std::string_view name;
  bool takesValue = false;
};

struct Args {
  std::map<std::string, std::string, std::less<>> flags;   // the last value; a switch maps to ""
  std::vector<std::pair<std::string, std::string>> given;  // every flag given, in order
  std::vector<std::string> positional;
  bool help = false;

  bool has(std::string_view name) const { return flags.contains(name); }
  std::string value(std::string_view name, std::string fallback = "") const;
  // Every value of a flag that may be repeated, in the order given.
  std::vector<std::string> values(std::string_view name) const;
};

// Flags take one or two dashes, values after "=" or as the next argument; other words are
// positional, "--" ends the flags. Every command also takes -h/--help, --json and --env-file.
lib::Result<Args> parseArgs(const std::vector<std::string>& args, const std::vector<FlagDef>& defs);

// The settings file read when AUTH_POSTGRES_DSN is unset, as for `invite`.
std::string defaultEnvFile();

// A pool on AUTH_POSTGRES_DSN (from the environment, else from envFile) that has answered a
// ping. Errors read as the invite tool's do, or "database unreachable: ...".
lib::Result<std::shared_ptr<lib::pg::Pool>> connect(const Args& args);

// The deadline for one step of a command that touches the database.
inline constexpr std::chrono::seconds kStepTimeout{10};

// The time in RFC 3339, UTC ("2026-12-15T12:00:00Z"), or null.
lib::json::Value timeOrNull(const std::optional<std::chrono::system_clock::time_point>& t);

// "400d", "36h", "1d12h", "90m": a positive duration; days are 24 hours. One that nanoseconds
// in 64 bits cannot hold (past ~292 years) fails as `invalid age "213504d": too large`, with
// lib::time::ErrDurationTooLarge in its chain.
lib::Result<std::chrono::nanoseconds> parseAge(std::string_view s);

// Role names joined by sep, or "-" when there are none (no role can be named so).
std::string roleList(const std::vector<std::string>& names, std::string_view sep);

// One JSON object per line on standard output. Control characters are JSON escapes, DEL and
// C1 included, which JSON itself would let through raw.
void printJSON(const lib::json::Object& obj);
// One line of text on standard output, with its control characters (and backslashes) escaped
// by lib::text::escapeControls: the listings show text that members chose, and a line stays one
// line that cannot drive the operator's terminal.
void printLine(const std::string& line);

}  // namespace site::admin
