#include "auth/cmd/invite/cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/text/text.hpp"
#include "lib/time/duration.hpp"

namespace invitecmd {

bool expiryFits(std::chrono::nanoseconds d) {
  const auto room = std::chrono::system_clock::time_point::max() -
                    std::chrono::system_clock::now() - std::chrono::hours(24);
  return d <= room;
}

namespace {

struct Flag {
  const char* name;
  const char* kind;  // shown in the usage list
  const char* help;
};

constexpr Flag kFlags[] = {
    {"base-url", "string", "base URL for the registration link"},
    {"email", "string", "invitee email (required)"},
    {"env-file", "string", "env file to load if DSN is not set"},
    {"role", "string",
     "a role the account gets when it becomes active, besides player (repeat for more)"},
    {"ttl", "duration", "invite validity duration"},
    {"username", "string", "invitee username (required)"},
};

}  // namespace

std::string flagUsage() {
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
  auto usageError = [&](std::string msg) {
    p.outcome = Parsed::Outcome::UsageError;
    p.error = std::move(msg);
    return p;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends the flags
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" terminator
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return usageError("bad flag syntax: " + std::string(a));
    }
    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    if (name == "h" || name == "help") {
      p.outcome = Parsed::Outcome::Help;
      return p;
    }
    bool known = false;
    for (const auto& f : kFlags)
      known = known || name == f.name;
    if (!known) return usageError("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (name == "email") {
      p.options.email = *value;
    } else if (name == "username") {
      p.options.username = *value;
    } else if (name == "base-url") {
      p.options.baseURL = *value;
    } else if (name == "env-file") {
      p.options.envFile = *value;
    } else if (name == "role") {
      p.options.roles.push_back(*value);
    } else if (name == "ttl") {
      auto d = lib::time::parseDuration(*value);
      if (!d && !lib::is(d.error(), lib::time::ErrDurationTooLarge)) {
        return usageError("invalid value \"" + *value + "\" for flag -ttl: parse error");
      }
      // The invite's expiry is now + ttl: that sum must fit as well.
      if (!d || !expiryFits(*d)) {
        return usageError("invalid value \"" + *value + "\" for flag -ttl: too large");
      }
      p.options.ttl = *d;
    }
  }
  return p;
}

lib::Status loadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lib::fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return lib::fail("read " + path + ": " + std::strerror(errno));
  std::string text = buf.str();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = lib::text::trimSpace(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(lib::text::trimSpace(line.substr(0, eq)));
    std::string value(lib::text::trimSpace(line.substr(eq + 1)));
    const char* existing = std::getenv(key.c_str());
    if (existing != nullptr && *existing != '\0') continue;
    if (key.empty() || key.find('\0') != std::string::npos) continue;
    ::setenv(key.c_str(), value.c_str(), 1);  // a refused key is ignored
  }
  return {};
}

}  // namespace invitecmd
