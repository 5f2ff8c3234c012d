// JSON lines and the plain stderr form, each line written under one lock shared by every logger
// so that lines never interleave. Any thread.
#include "lib/log/log.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <variant>

#include "lib/text/text.hpp"
#include "lib/text/utf8.hpp"
#include "lib/time/date_time.hpp"
#include "lib/time/duration.hpp"
#include "lib/time/rfc3339.hpp"

namespace lib::log {

namespace {

// One lock for every logger and the stderr form, so lines from any of them never interleave
// even when two loggers share a stream.
std::mutex& outputMutex() {
  // Made on first use, which the language keeps thread-safe, so logging also works while other
  // static objects are still being constructed.
  static std::mutex mu;
  return mu;
}

// Takes a finished line, newline included, so the lock covers only output and not formatting. The
// flush hands the line to the system before the next writer gets its turn.
void writeLine(std::FILE* f, const std::string& line) {
  std::lock_guard lock(outputMutex());
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a Level cast from a number that is none of the enumerators.
  return "INFO";
}

// ----- the plain-text form -----

bool needsQuoting(std::string_view s) {
  // Without quotes an empty value would leave nothing after the "=".
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Space and "=" separate the fields of a line, so a bare one inside a key or value would
      // make the line ambiguous.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t n = lib::text::decodeRune(s, i, r);
    // Invalid UTF-8 and unprintable characters also force quotes.
    if (n == 0 || !lib::text::printableRune(r)) return true;
    i += n;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    lib::text::appendQuoted(out, s);
  } else {
    out += s;
  }
}

// %g with the shortest digits: exponent form below 1e-4 and from 1e6 on.
void appendGeneralFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // Leaves e at the exponent's digits or its minus sign, since from_chars does not accept a plus.
  auto e = sci.find('e') + 1;
  if (sci[e] == '+') ++e;
  int exponent = 0;
  std::from_chars(sci.data() + e, sci.data() + sci.size(), exponent);
  // 0.0001 has exponent -4 and stays plain, while 0.00001 becomes "1e-05"; 999999.5 stays plain,
  // while 1000000 becomes "1e+06". Zero has exponent 0 and prints as "0".
  if (d != 0 && (exponent < -4 || exponent >= 6)) {
    out += sci;
    return;
  }
  // Overwrites the buffer that sci views, so sci must not be used from here on. Exponents of -4 to
  // 5 keep the fixed form short enough for it.
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void appendTextValue(std::string& out, const json::Value& v) {
  const auto& st = v.storage();
  if (std::holds_alternative<std::nullptr_t>(st)) {
    out += "<nil>";
  } else if (const auto* s = std::get_if<std::string>(&st)) {
    appendText(out, *s);
  } else if (const auto* d = std::get_if<double>(&st)) {
    appendGeneralFloat(out, *d);
  } else if (const auto* r = std::get_if<json::Raw>(&st)) {
    appendText(out, r->text);
  } else {
    // Booleans, integers, arrays and objects take their JSON form, which is then quoted if needed:
    // 42 stays bare, while an array holding a string contains quotes and so gets quoted as a
    // whole. On failure the assignment replaces any partial text.
    std::string text;
    if (!json::appendValue(text, v, false)) text = "!ERROR";
    appendText(out, text);
  }
}

}  // namespace

// The duration becomes text here, so neither output form needs a case for it.
Attr::Attr(std::string_view k, std::chrono::nanoseconds d)
    : key(k), value(time::formatDuration(d)) {}

// The stream is borrowed: nothing here closes it, and it must outlive the logger.
Logger::Logger(Level minLevel, std::FILE* out) : min_(minLevel), out_(out ? out : stdout) {}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Checked before any formatting, so a dropped line costs little beyond the attributes the caller
  // has already built.
  if (!enabled(l)) return;
  std::string line;
  line.reserve(96 + msg.size() + attrs.size() * 32);
  line += "{\"time\":\"";
  time::appendRFC3339(line, std::chrono::system_clock::now(), {.fraction = time::Fraction::Nanos});
  line += "\",\"level\":\"";
  line += levelName(l);
  line += "\",\"msg\":";
  // Log lines keep "<", ">" and "&" as they are; only answers to browsers need them escaped.
  json::appendString(line, msg, false);
  for (const auto& a : attrs) {
    line.push_back(',');
    json::appendString(line, a.key, false);
    line.push_back(':');
    // A value can fail halfway: an array of 1 and NaN leaves "[1," behind. Cutting back to mark
    // removes that, and the error text takes its place as a string, so the rest of the line
    // survives.
    const auto mark = line.size();
    if (auto st = json::appendValue(line, a.value, false); !st) {
      line.resize(mark);
      json::appendString(line, "!ERROR:" + st.error().text(), false);
    }
  }
  line += "}\n";
  writeLine(out_, line);
}

void stderrPrint(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own tm, where localtime would share one buffer between threads.
  localtime_r(&now, &tm);
  std::string line;
  // 19 characters of date and time, a space and the newline.
  line.reserve(21 + text.size());
  lib::time::appendDateTime(line, tm, '/', ' ');
  line.push_back(' ');
  line += text;
  line.push_back('\n');
  writeLine(stderr, line);
}

// No minimum level applies here. The message goes in unquoted, and only keys and values pass
// through the quoting check. stderrPrint then adds the time and takes the lock.
void stderrLine(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string text(levelName(l));
  text.push_back(' ');
  text += msg;
  for (const auto& a : attrs) {
    text.push_back(' ');
    appendText(text, a.key);
    text.push_back('=');
    appendTextValue(text, a.value);
  }
  stderrPrint(text);
}

}  // namespace lib::log
