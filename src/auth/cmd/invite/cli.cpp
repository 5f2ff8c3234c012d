// The invite tool's command line: its flags, durations as "1h30m" spells them, the KEY=VALUE
// environment file (never overriding a variable already set) and local RFC 3339 times.
#include "auth/cmd/invite/cli.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lib/text/text.hpp"

namespace invitecmd {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

lib::Error invalidDuration(std::string_view s) {
  return lib::Error("time: invalid duration \"" + std::string(s) + "\"");
}

lib::Error durationTooLarge(std::string_view s) {
  return lib::wrap("time: invalid duration \"" + std::string(s) + "\"", ErrDurationTooLarge);
}

}  // namespace

lib::Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return lib::fail(invalidDuration(orig));
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  const std::uint64_t limit = neg ? kMax + 1 : kMax;
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    std::uint64_t whole = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      overflow = overflow || __builtin_mul_overflow(whole, 10u, &whole) ||
                 __builtin_add_overflow(whole, static_cast<unsigned>(s[i] - '0'), &whole);
    }
    bool hadWhole = i > 0;
    // Fraction digits beyond what 64 bits can scale are dropped: they are below a nanosecond.
    std::uint64_t fracNum = 0, fracDen = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        hadFrac = true;
        if (fracDen <= UINT64_MAX / 10 && fracNum <= (UINT64_MAX - 9) / 10) {
          fracNum = fracNum * 10 + static_cast<unsigned>(s[i] - '0');
          fracDen *= 10;
        }
      }
    }
    if (!hadWhole && !hadFrac) return lib::fail(invalidDuration(orig));
    std::size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    std::string_view unitName = s.substr(unitStart, i - unitStart);
    if (unitName.empty()) {
      return lib::fail(lib::Error("time: missing unit in duration \"" + std::string(orig) + "\""));
    }
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return lib::fail(lib::Error("time: unknown unit \"" + std::string(unitName) +
                                  "\" in duration \"" + std::string(orig) + "\""));
    }
    std::uint64_t v = 0;
    // The fraction's share of the unit, truncated to whole nanoseconds; less than one unit, but
    // enough to carry a whole part just under 2^64 past it.
    const auto share =
        static_cast<std::uint64_t>(static_cast<long double>(fracNum) * unit->nanos / fracDen);
    if (overflow || __builtin_mul_overflow(whole, unit->nanos, &v) ||
        __builtin_add_overflow(v, share, &v) || v > limit ||
        __builtin_add_overflow(total, v, &total) || total > limit) {
      return lib::fail(durationTooLarge(orig));
    }
    s.remove_prefix(i);
  }
  if (neg) {
    return std::chrono::nanoseconds(total == kMax + 1 ? INT64_MIN
                                                      : -static_cast<std::int64_t>(total));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

bool expiryFits(std::chrono::nanoseconds d) {
  const auto room = std::chrono::system_clock::time_point::max() -
                    std::chrono::system_clock::now() - std::chrono::hours(24);
  return d <= room;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  // The last `digits` digits of v as ".ddd" without trailing zeros; v keeps the rest.
  auto fraction = [](std::uint64_t& v, int digits) {
    std::string f;
    bool print = false;
    for (int i = 0; i < digits; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    return print ? "." + f : std::string();
  };
  std::string out;
  if (u < 1000000000) {
    const char* unit = u < 1000 ? "ns" : u < 1000000 ? "\xc2\xb5s" : "ms";
    int digits = u < 1000 ? 0 : u < 1000000 ? 3 : 6;
    std::string f = fraction(u, digits);
    out = std::to_string(u) + f + unit;
  } else {
    std::string f = fraction(u, 9);
    out = std::to_string(u % 60) + f + "s";
    std::uint64_t mins = u / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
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
    if (name == "ttl") out += " (default " + formatDuration(defaults.ttl) + ")";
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
    for (const auto& f : kFlags) known = known || name == f.name;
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
      auto d = parseDuration(*value);
      if (!d && !lib::is(d.error(), ErrDurationTooLarge)) {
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

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(stamp) + "Z";
  char zone[32];
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(stamp) + zone;
}

}  // namespace invitecmd
