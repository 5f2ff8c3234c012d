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
  // Accumulate in long double per component, then check the 64-bit range.
  unsigned __int128 total = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (neg ? 1 : 0);
  while (!s.empty()) {
    std::size_t i = 0;
    unsigned __int128 whole = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > limit) overflow = true;
      ++i;
    }
    bool hadWhole = i > 0;
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      std::size_t start = ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      frac = s.substr(start, i - start);
    }
    if (!hadWhole && frac.empty()) return lib::fail(invalidDuration(orig));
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
    if (overflow) return lib::fail(invalidDuration(orig));
    unsigned __int128 v = whole * unit->nanos;
    // The fraction contributes digit by digit, truncated to whole nanoseconds.
    unsigned __int128 scale = unit->nanos;
    unsigned __int128 fracNanos = 0;
    unsigned __int128 num = 0, den = 1;
    for (char c : frac) {
      if (den > static_cast<unsigned __int128>(1) << 100) break;
      num = num * 10 + static_cast<unsigned>(c - '0');
      den *= 10;
    }
    fracNanos = num * scale / den;
    v += fracNanos;
    total += v;
    if (v > limit || total > limit) return lib::fail(invalidDuration(orig));
    s.remove_prefix(i);
  }
  auto n = static_cast<std::int64_t>(neg ? -static_cast<__int128>(total)
                                         : static_cast<__int128>(total));
  return std::chrono::nanoseconds(n);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-static_cast<__int128>(n))
                            : static_cast<unsigned __int128>(n);
  std::string out;
  auto fraction = [](unsigned __int128 v, int digits) {
    // v's last `digits` digits as a fraction without trailing zeros.
    std::string f;
    bool print = false;
    for (int i = 0; i < digits; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    return std::make_pair(print ? "." + f : std::string(), v);
  };
  auto num = [](unsigned __int128 v) {
    std::string s;
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return s;
  };
  if (u < 1000000000) {
    const char* unit;
    int digits;
    if (u < 1000) {
      unit = "ns";
      digits = 0;
    } else if (u < 1000000) {
      unit = "\xc2\xb5s";
      digits = 3;
    } else {
      unit = "ms";
      digits = 6;
    }
    auto [f, rest] = fraction(u, digits);
    out = num(rest) + f + unit;
  } else {
    auto [f, secs] = fraction(u, 9);
    std::string tail = num(secs % 60) + f + "s";
    unsigned __int128 mins = secs / 60;
    if (mins > 0) {
      tail = num(mins % 60) + "m" + tail;
      unsigned __int128 hours = mins / 60;
      if (hours > 0) tail = num(hours) + "h" + tail;
    }
    out = tail;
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
    } else if (name == "ttl") {
      auto d = parseDuration(*value);
      if (!d) {
        return usageError("invalid value \"" + *value + "\" for flag -ttl: parse error");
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
  char zone[8];
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(stamp) + zone;
}

}  // namespace invitecmd
