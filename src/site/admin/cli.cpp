// The operator's flags, settings and connection, and their output: times in UTC, JSON lines with
// control characters escaped, text lines made safe for a terminal.
#include "site/admin/cli.hpp"

#include <cstdio>
#include <cstdlib>

#include "auth/cmd/invite/cli.hpp"
#include "lib/cli/flags.hpp"
#include "lib/text/text.hpp"
#include "lib/time/duration.hpp"
#include "lib/time/rfc3339.hpp"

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
  std::vector<lib::cli::KnownFlag> known;
  known.reserve(defs.size() + 2);
  for (const auto& d : defs)
    known.push_back({.name = d.name, .takesValue = d.takesValue});
  known.push_back({.name = "json", .takesValue = false});
  known.push_back({.name = "env-file", .takesValue = true});
  lib::cli::FlagReader reader(args, known, lib::cli::Positionals::Interleaved);
  Args out;
  for (;;) {
    auto flag = reader.next();
    if (!flag) {
      const auto& e = flag.error();
      switch (e.kind) {
        case lib::cli::FlagError::Kind::MissingValue:
          return lib::fail("flag --" + e.name + " needs a value");
        case lib::cli::FlagError::Kind::UnexpectedValue:
          return lib::fail("flag --" + e.name + " takes no value");
        case lib::cli::FlagError::Kind::BadSyntax:
        case lib::cli::FlagError::Kind::Unknown:
          break;
      }
      return lib::fail("unknown flag " + e.arg);
    }
    if (!*flag) break;
    // Help is noted and the reading goes on: a mistake after it is still reported.
    if ((*flag)->help) {
      out.help = true;
      continue;
    }
    out.flags[(*flag)->name] = (*flag)->value;
    out.given.emplace_back((*flag)->name, (*flag)->value);
  }
  out.positional = reader.positional();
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

lib::json::Value timeOrNull(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return nullptr;
  return lib::time::formatRFC3339(*t);
}

lib::Result<std::chrono::nanoseconds> parseAge(std::string_view s) {
  auto d = lib::time::parseDuration(s, {.leadingDays = true});
  if (!d && lib::is(d.error(), lib::time::ErrDurationTooLarge)) {
    return lib::fail(
        lib::wrap("invalid age \"" + std::string(s) + "\"", lib::time::ErrDurationTooLarge));
  }
  if (!d || d->count() <= 0) {
    return lib::fail("invalid age \"" + std::string(s) + "\" (examples: 400d, 36h, 1d12h)");
  }
  return *d;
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
  static constexpr char kHex[] = "0123456789abcdef";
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
    out.push_back(kHex[control >> 4]);
    out.push_back(kHex[control & 0xF]);
    if (control != 0x7F) ++i;
  }
  writeLine(out);
}

void printLine(const std::string& line) {
  writeLine(lib::text::escapeControls(line));
}

}  // namespace site::admin
