// The invite tool's command line (its flags and their usage text) and its KEY=VALUE
// environment file, which never overrides a variable already set.
#include "auth/cmd/invite/cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lib/cli/flags.hpp"
#include "lib/text/text.hpp"
#include "lib/time/duration.hpp"

namespace invitecmd {

// Bounds d from above only. The room left is worked out by subtraction and d is compared with it,
// because adding d to now could itself overflow for the very values this has to refuse.
bool expiryFits(std::chrono::nanoseconds d) {
  const auto room = std::chrono::system_clock::time_point::max() -
                    std::chrono::system_clock::now() - std::chrono::hours(24);
  return d <= room;
}

namespace {

// One row per flag, read twice: flagUsage prints it, and parseArgs builds the reader's list of
// known flags from it.
struct Flag {
  const char* name;
  const char* kind;  // shown in the usage list
  const char* help;
};

// Rows appear in the usage text in this order. A new flag needs a row here and a branch in
// parseArgs; with the row alone its value would be accepted and silently dropped.
constexpr Flag kFlags[] = {
    {"base-url", "string", "base URL for the registration link"},
    {"email", "string", "invitee email (required)"},
    {"env-file", "string", "env file to load if DSN is not set"},
    {"role", "string",
     "a role the account gets when it becomes active, besides player (repeat for more)"},
    {"ttl", "duration", "invite validity duration"},
    {"username", "string", "invitee username (required)"},
};

// What the reader refused, in the conventional flag package's words.
std::string flagErrorText(const lib::cli::FlagError& e) {
  switch (e.kind) {
    case lib::cli::FlagError::Kind::Unknown:
      return "flag provided but not defined: -" + e.name;
    case lib::cli::FlagError::Kind::MissingValue:
      return "flag needs an argument: -" + e.name;
    case lib::cli::FlagError::Kind::BadSyntax:
    case lib::cli::FlagError::Kind::UnexpectedValue:  // never: every flag takes a value
      break;
  }
  return "bad flag syntax: " + e.arg;
}

}  // namespace

std::string flagUsage() {
  // Defaults come from a fresh Options, the same values parseArgs starts from, so the usage text
  // cannot drift from them.
  Options defaults;
  std::string out = "Usage of invite:\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name) + " " + f.kind + "\n    \t" + f.help;
    std::string_view name = f.name;
    if (name == "base-url") out += " (default \"" + defaults.baseURL + "\")";
    if (name == "env-file") out += " (default \"" + defaults.envFile + "\")";
    if (name == "ttl") out += " (default " + lib::time::formatDuration(defaults.ttl) + ")";
    out += "\n";
  }
  return out;
}

Parsed parseArgs(const std::vector<std::string>& args) {
  Parsed p;
  // Returns a copy of p with whatever options were read before the error, so a caller must look at
  // outcome before using options.
  auto usageError = [&](std::string msg) {
    p.outcome = Parsed::Outcome::UsageError;
    p.error = std::move(msg);
    return p;
  };
  lib::cli::KnownFlag known[std::size(kFlags)];
  for (std::size_t i = 0; i < std::size(kFlags); ++i)
    known[i] = {.name = kFlags[i].name, .takesValue = true};
  lib::cli::FlagReader reader(args, known, lib::cli::Positionals::EndFlags);
  // Each turn yields an error, an empty value at the end of the flags, or one flag. A
  // single-valued flag given twice keeps its last value, while each -role is appended, duplicates
  // included.
  for (;;) {
    auto flag = reader.next();
    if (!flag) return usageError(flagErrorText(flag.error()));
    if (!*flag) return p;
    const lib::cli::Flag& f = **flag;
    // Help ends the parse at once, so later flags are not even checked; a bad flag before it has
    // already returned a usage error.
    if (f.help) {
      p.outcome = Parsed::Outcome::Help;
      return p;
    }
    if (f.name == "email") {
      p.options.email = f.value;
    } else if (f.name == "username") {
      p.options.username = f.value;
    } else if (f.name == "base-url") {
      p.options.baseURL = f.value;
    } else if (f.name == "env-file") {
      p.options.envFile = f.value;
    } else if (f.name == "role") {
      p.options.roles.push_back(f.value);
    } else if (f.name == "ttl") {
      auto d = lib::time::parseDuration(f.value);
      // A duration that is well formed but too large is let through here, to get the "too large"
      // message below instead of "parse error". d then holds no value, which is why the next test
      // asks !d before it reads *d.
      if (!d && !lib::is(d.error(), lib::time::ErrDurationTooLarge)) {
        return usageError("invalid value \"" + f.value + "\" for flag -ttl: parse error");
      }
      // The invite's expiry is now + ttl: that sum must fit as well.
      if (!d || !expiryFits(*d)) {
        return usageError("invalid value \"" + f.value + "\" for flag -ttl: too large");
      }
      p.options.ttl = *d;
    }
  }
}

// Changes the process environment, so call it before other threads may read it. Quotes are not
// interpreted and stay part of the value. When a key appears twice in the file, the first
// non-empty value wins, because the second then finds the variable set.
lib::Status loadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lib::fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  // For an empty file this sets the fail bit on buf, not the bad bit on in, so an empty file
  // succeeds and sets nothing.
  buf << in.rdbuf();
  if (in.bad()) return lib::fail("read " + path + ": " + std::strerror(errno));
  std::string text = buf.str();
  std::size_t start = 0;
  // With <=, start may equal the size: "A=1\n" has size 4, so a second turn at 4 sees an empty
  // line and moves start to 5, which ends the loop. A last line without a newline is read the same
  // way, up to the end of the text.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = lib::text::trimSpace(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=' only, so "A = b=c" sets A to "b=c". A line without one is skipped
    // without an error.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(lib::text::trimSpace(line.substr(0, eq)));
    std::string value(lib::text::trimSpace(line.substr(eq + 1)));
    const char* existing = std::getenv(key.c_str());
    // A variable that is set but empty counts as unset, as main treats the DSN. That is why setenv
    // is told to overwrite: otherwise the empty value would stay.
    if (existing != nullptr && *existing != '\0') continue;
    // setenv reads the name as a C string, so a key holding a NUL byte would set a different,
    // shorter name.
    if (key.empty() || key.find('\0') != std::string::npos) continue;
    ::setenv(key.c_str(), value.c_str(), 1);  // a refused key is ignored
  }
  return {};
}

}  // namespace invitecmd
