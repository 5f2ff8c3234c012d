// Copying results out of libpq and decoding the server's text forms: numbers, booleans, bytea
// hex, ISO timestamps in UTC and text arrays. Any thread.
#include "lib/pg/row.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace lib::pg {

namespace {

// Copies libpq results into Rows that own their text, then decodes a value when a reader asks for
// it. toRows and firstRow both fill rows through rowAt, which stores SQL NULL as an empty optional
// and other values as the server sent them. The Row readers look the column up with a
// bounds-checked at() and hand its text to the parsing helpers here. NULL reads as the zero value
// of the requested type, so callers can't tell it from a real zero or empty text. Param::textArray
// goes the other way and writes an array literal.
template <class T>
T parseNumber(std::string_view s) {
  T v{};
  // from_chars ignores the locale and leaves v alone when nothing parses or the number is out of
  // range, so both cases give 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers test for a negative value, since 0 is a valid digit.
  return -1;
}

// Reads digits from s at pos; -1 when there are none.
std::int64_t readInt(std::string_view s, std::size_t& pos, std::size_t maxDigits = 18) {
  std::size_t start = pos;
  std::int64_t v = 0;
  // pos ends just after the last digit taken. The default limit of 18 digits keeps v below 10^18,
  // which fits an int64.
  while (pos < s.size() && pos - start < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos++] - '0');
  }
  return pos == start ? -1 : v;
}

std::chrono::system_clock::time_point parseTimestamp(std::string_view s) {
  using namespace std::chrono;
  // The two infinities have no calendar form, so they map to the ends of the clock's range and
  // still sort correctly against ordinary times.
  if (s == "infinity") return system_clock::time_point::max();
  if (s == "-infinity") return system_clock::time_point::min();
  std::size_t p = 0;
  auto y = readInt(s, p, 7);
  // The bounds test must come before s[p++], which both checks the separator and steps over it.
  // Malformed text returns the epoch, as NULL does in Row::time.
  if (y < 0 || p >= s.size() || s[p++] != '-') return {};
  auto mo = readInt(s, p, 2);
  if (mo < 0 || p >= s.size() || s[p++] != '-') return {};
  auto d = readInt(s, p, 2);
  if (d < 0) return {};
  year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                     day(static_cast<unsigned>(d))};
  // Rejects dates that don't exist, such as February 30, before sys_days converts them.
  if (!ymd.ok()) return {};
  microseconds since = sys_days(ymd).time_since_epoch();
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T')) {
    ++p;
    auto h = readInt(s, p, 2);
    if (h < 0 || p >= s.size() || s[p++] != ':') return {};
    auto mi = readInt(s, p, 2);
    if (mi < 0 || p >= s.size() || s[p++] != ':') return {};
    auto sec = readInt(s, p, 2);
    if (sec < 0) return {};
    since += hours(h) + minutes(mi) + seconds(sec);
    if (p < s.size() && s[p] == '.') {
      ++p;
      std::int64_t frac = 0;
      int digits = 0;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // Digits past the sixth are skipped but still consumed, so that p reaches the zone offset.
        if (digits < 6) {
          frac = frac * 10 + (s[p] - '0');
          ++digits;
        }
        ++p;
      }
      // Scales a short fraction to microseconds: ".25" gives 25 after two digits, and four more
      // multiplications make it 250000.
      while (digits++ < 6)
        frac *= 10;
      since += microseconds(frac);
    }
  }
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p++] == '-' ? -1 : 1;
    std::int64_t off = 0;
    std::int64_t unit = 3600;
    // Reads hours, minutes and seconds as far as they are present, with unit going 3600, 60, 1 and
    // then 0. "+05:30" gives 5 * 3600 + 30 * 60 = 19800.
    while (unit >= 1) {
      auto part = readInt(s, p, 2);
      if (part < 0) break;
      off += part * unit;
      unit /= 60;
      if (p < s.size() && s[p] == ':') ++p;
    }
    // Local time is ahead of UTC for a positive offset, so the offset is subtracted. Text without
    // an offset is taken as UTC.
    since -= seconds(sign * off);
  }
  return system_clock::time_point(duration_cast<system_clock::duration>(since));
}

std::vector<std::string> parseArray(std::string_view s) {
  std::vector<std::string> out;
  // Arrays with non-default bounds carry a "[1:2]=" prefix.
  if (!s.empty() && s.front() == '[') {
    auto eq = s.find('=');
    if (eq == std::string_view::npos) return out;
    s.remove_prefix(eq + 1);
  }
  std::size_t i = 0;
  // Nested arrays are read flat.
  while (i < s.size()) {
    char c = s[i];
    if (c == '{' || c == '}' || c == ',' || c == ' ') {
      ++i;
      continue;
    }
    std::string elem;
    // Inside quotes, commas, braces and spaces belong to the element, and a backslash makes the
    // next character literal. A quoted "NULL" stays text, because the NULL test is in the unquoted
    // branch.
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        elem += s[i++];
      }
      ++i;
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        elem += s[i++];
      }
      // An unquoted NULL is SQL NULL; it reads as empty like other NULLs.
      if (elem == "NULL") elem.clear();
    }
    out.push_back(std::move(elem));
  }
  return out;
}

}  // namespace

namespace detail {

Row rowAt(const PGresult* res, int i) {
  Row row;
  int cols = PQnfields(res);
  row.values_.reserve(cols);
  for (int j = 0; j < cols; ++j) {
    if (PQgetisnull(res, i, j)) {
      row.values_.emplace_back(std::nullopt);
    } else {
      // PQgetvalue points into the result's own memory, so the value is copied to outlive the
      // PGresult.
      row.values_.emplace_back(std::string(PQgetvalue(res, i, j), PQgetlength(res, i, j)));
    }
  }
  return row;
}

Rows toRows(const PGresult* res) {
  Rows out;
  int cols = PQnfields(res), n = PQntuples(res);
  out.columns.reserve(cols);
  for (int j = 0; j < cols; ++j)
    out.columns.emplace_back(PQfname(res, j));
  out.rows.reserve(n);
  for (int i = 0; i < n; ++i)
    out.rows.push_back(rowAt(res, i));
  return out;
}

Result<Row> firstRow(const PGresult* res) {
  if (PQntuples(res) == 0) return fail(ErrNoRows);
  return rowAt(res, 0);
}

std::int64_t rowsAffected(PGresult* res) {
  // PQcmdTuples gives the count as text, empty for commands that have none, which parses to 0.
  return parseNumber<std::int64_t>(PQcmdTuples(res));
}

}  // namespace detail

std::string Row::text(std::size_t i) const {
  return values_.at(i).value_or(std::string());
}

std::string Row::takeText(std::size_t i) {
  auto& v = values_.at(i);
  // The string is moved out but the optional stays engaged, so the column should be read just once
  // this way.
  return v ? std::move(*v) : std::string();
}

std::int64_t Row::int64(std::size_t i) const {
  const auto& v = values_.at(i);
  return v ? parseNumber<std::int64_t>(*v) : 0;
}

bool Row::boolean(std::size_t i) const {
  const auto& v = values_.at(i);
  return v && (*v == "t" || *v == "true");
}

double Row::float64(std::size_t i) const {
  const auto& v = values_.at(i);
  if (!v) return 0;
  std::string_view s = *v;
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  return parseNumber<double>(s);
}

std::string Row::bytes(std::size_t i) const {
  const auto& v = values_.at(i);
  if (!v) return {};
  std::string_view s = *v;
  // Text without the hex prefix is returned unchanged.
  if (!s.starts_with("\\x")) return std::string(s);
  s.remove_prefix(2);
  std::string out;
  out.reserve(s.size() / 2);
  // Two digits make one byte: "\x4869" gives 0x48 and 0x69, the text "Hi". A character that isn't
  // hex discards the whole value.
  for (std::size_t k = 0; k + 1 < s.size(); k += 2) {
    int hi = hexValue(s[k]), lo = hexValue(s[k + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::chrono::system_clock::time_point Row::time(std::size_t i) const {
  const auto& v = values_.at(i);
  return v ? parseTimestamp(*v) : std::chrono::system_clock::time_point{};
}

Param Param::textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    // Quoting each item keeps commas, braces, empty strings and the word NULL as plain text,
    // leaving just the quote and backslash to escape. An empty list becomes "{}".
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return Param(out + "}");
}

std::vector<std::string> Row::textArray(std::size_t i) const {
  const auto& v = values_.at(i);
  return v ? parseArray(*v) : std::vector<std::string>{};
}

}  // namespace lib::pg
