#include "site/admin/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "auth/cmd/invite/cli.hpp"
#include "lib/text/text.hpp"

namespace site::admin {

std::string Args::value(std::string_view name, std::string fallback) const {
  auto it = flags.find(name);
  return it == flags.end() ? fallback : it->second;
}

std::vector<std::string> Args::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [flag, value] : given) {
    if (flag == name) out.push_back(value);
  }
  return out;
}

lib::Result<Args> parseArgs(const std::vector<std::string>& args,
                            const std::vector<FlagDef>& defs) {
  std::vector<FlagDef> all = defs;
  all.push_back({"json", false});
  all.push_back({"env-file", true});
  Args out;
  bool flagsDone = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (flagsDone || a.size() < 2 || a[0] != '-') {
      out.positional.emplace_back(a);
      continue;
    }
    if (a == "--") {
      flagsDone = true;
      continue;
    }
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    if (name == "h" || name == "help") {
      out.help = true;
      continue;
    }
    const FlagDef* def = nullptr;
    for (const auto& s : all) {
      if (s.name == name) def = &s;
    }
    if (def == nullptr) return lib::fail("unknown flag " + std::string(a));
    if (def->takesValue && !value) {
      if (i + 1 >= args.size()) return lib::fail("flag --" + std::string(name) + " needs a value");
      value = args[++i];
    }
    if (!def->takesValue && value) {
      return lib::fail("flag --" + std::string(name) + " takes no value");
    }
    out.flags[std::string(name)] = value.value_or("");
    out.given.emplace_back(name, value.value_or(""));
  }
  return out;
}

std::string defaultEnvFile() {
  return invitecmd::Options{}.envFile;
}

lib::Result<std::shared_ptr<lib::pg::Pool>> connect(const Args& args) {
  std::string envFile = args.value("env-file", defaultEnvFile());
  const char* dsn = std::getenv("AUTH_POSTGRES_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    if (auto st = invitecmd::loadEnvFile(envFile); !st) {
      return lib::fail("could not read " + envFile +
                       " and AUTH_POSTGRES_DSN is not set: " + st.error().text());
    }
    dsn = std::getenv("AUTH_POSTGRES_DSN");
    if (dsn == nullptr || *dsn == '\0') return lib::fail("AUTH_POSTGRES_DSN is required");
  }
  // One command at a time: a few connections are plenty.
  auto pool = lib::pg::Pool::create(dsn, {.maxConns = 2});
  if (!pool) return lib::failWrap("parse dsn", pool.error());
  auto ctx = lib::Context::background().withTimeout(kStepTimeout);
  if (auto st = (*pool)->ping(ctx); !st) {
    return lib::failWrap("database unreachable", st.error());
  }
  return *pool;
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

lib::json::Value timeOrNull(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return nullptr;
  return rfc3339UTC(*t);
}

lib::Result<std::chrono::nanoseconds> parseAge(std::string_view s) {
  auto bad = [&] {
    return lib::fail("invalid age \"" + std::string(s) + "\" (examples: 400d, 36h, 1d12h)");
  };
  auto tooLarge = [&] {
    return lib::fail(
        lib::wrap("invalid age \"" + std::string(s) + "\"", invitecmd::ErrDurationTooLarge));
  };
  constexpr std::int64_t kDay = std::chrono::nanoseconds(std::chrono::hours(24)).count();
  // Counted in plain integers with every step checked: an age past ~292 years must be refused,
  // not wrapped into a short one that a prune would take for "delete nearly everything".
  std::int64_t total = 0;
  std::string_view rest = s;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
    ++digits;
  if (digits > 0 && digits < rest.size() && rest[digits] == 'd') {
    std::int64_t days = 0;
    for (char c : rest.substr(0, digits)) {
      if (__builtin_mul_overflow(days, 10, &days) || __builtin_add_overflow(days, c - '0', &days)) {
        return tooLarge();
      }
    }
    if (__builtin_mul_overflow(days, kDay, &total)) return tooLarge();
    rest.remove_prefix(digits + 1);
  }
  if (!rest.empty()) {
    auto d = invitecmd::parseDuration(rest);
    if (!d) return lib::is(d.error(), invitecmd::ErrDurationTooLarge) ? tooLarge() : bad();
    if (__builtin_add_overflow(total, d->count(), &total)) return tooLarge();
  }
  if (s.empty() || total <= 0) return bad();
  return std::chrono::nanoseconds(total);
}

std::string roleList(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names)
    out += (out.empty() ? "" : std::string(sep)) + n;
  return out.empty() ? "-" : out;
}

namespace {

void writeLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

void printJSON(const lib::json::Object& obj) {
  auto text = lib::json::write(obj);
  // Only numbers that are not finite fail, and no command writes a floating-point value.
  if (!text) std::abort();
  // The writer leaves DEL and C1 (0xC2 0x80..0x9F) raw, as JSON allows; outside strings the
  // text is ASCII, so each one found is inside a string and becomes its \u escape there.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    const auto b = static_cast<unsigned char>((*text)[i]);
    const auto next = i + 1 < text->size() ? static_cast<unsigned char>((*text)[i + 1]) : 0;
    unsigned control = 0;
    if (b == 0x7F) {
      control = b;
    } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
      control = next;
    }
    if (control == 0) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    out += "\\u00";
    out.push_back(hex[control >> 4]);
    out.push_back(hex[control & 0xF]);
    if (control != 0x7F) ++i;
  }
  writeLine(out);
}

void printLine(const std::string& line) {
  writeLine(lib::text::escapeControls(line));
}

}  // namespace site::admin
