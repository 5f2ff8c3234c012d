// Formatting and parsing HTTP dates in their three forms, by hand and in UTC, with no locale.
#include "lib/http/http_date.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "lib/text/text.hpp"

namespace lib::http {

namespace {

// Turns a time into an HTTP date and reads one back. Formatting breaks the time down in UTC and
// picks names from the tables below, whose order matches tm_wday and tm_mon. Parsing tries one
// parser per form, each running a Scanner of its own over the whole text. The parsers don't test
// single steps: the first mismatch clears ok, later steps then consume nothing, and one check at
// the end decides. Fields that pass go to makeTime, which refuses impossible dates before it
// builds the time_point.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text being parsed; every step fails softly.
struct Scanner {
  std::string_view s;
  bool ok = true;

  void literal(std::string_view lit) {
    if (ok && s.substr(0, lit.size()) == lit) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  // Returns the index in names, so months come out as 0 to 11, or -1 with ok cleared.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    // Longest first so "Monday" is not read as "Mon".
    int best = -1;
    std::size_t bestLen = 0;
    for (std::size_t i = 0; i < N; ++i) {
      auto n = names[i];
      if (n.size() > bestLen && s.size() >= n.size() &&
          lib::text::asciiEqualFold(s.substr(0, n.size()), n)) {
        best = static_cast<int>(i);
        bestLen = n.size();
      }
    }
    if (best < 0) ok = false;
    s.remove_prefix(bestLen);
    return best;
  }
  int digits(std::size_t minLen, std::size_t maxLen) {
    if (!ok) return -1;
    std::size_t n = 0;
    int v = 0;
    // Stops at maxLen even if more digits follow, leaving them for the next step to refuse: "123:"
    // read as two digits gives 12, then the literal ":" fails on '3'.
    while (n < maxLen && n < s.size() && s[n] >= '0' && s[n] <= '9')
      v = v * 10 + (s[n++] - '0');
    if (n < minLen) {
      ok = false;
      return -1;
    }
    s.remove_prefix(n);
    return v;
  }
};

bool isLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Month counts from 0 here but from 1 in daysFromCivil. It indexes the table unchecked, so
// makeTime tests for a negative month first.
int daysInMonth(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && isLeap(year) ? 29 : kDays[static_cast<std::size_t>(month)];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 6 November gives (153 * 8 + 2) / 5 + 6 - 1 = 250. The -3 wraps as
  // unsigned, and the sum wraps back.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years; 719468 moves day zero from 1 March of year 0 to 1970-01-01.
  // For 1994-11-06: 584388 + 144155 - 719468 = 9075.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::chrono::system_clock::time_point> makeTime(int year, int month, int day,
                                                              int hour, int minute, int second) {
  if (month < 0 || day < 1 || day > daysInMonth(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2261); a date beyond that is no date.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
          .count() -
      1;
  // Must come before the conversion below, which would overflow the clock's count.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

void clock(Scanner& sc, int& h, int& m, int& s) {
  h = sc.digits(2, 2);
  sc.literal(":");
  m = sc.digits(2, 2);
  sc.literal(":");
  s = sc.digits(2, 2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> parseIMF(std::string_view text) {
  Scanner sc{text};
  sc.name(kShortDays);
  sc.literal(", ");
  int day = sc.digits(2, 2);
  sc.literal(" ");
  int month = sc.name(kMonths);
  sc.literal(" ");
  int year = sc.digits(4, 4);
  sc.literal(" ");
  int h = 0, m = 0, s = 0;
  clock(sc, h, m, s);
  sc.literal(" GMT");
  // Leftover text fails too, so a valid date with a tail is refused.
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return makeTime(year, month, day, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> parseRFC850(std::string_view text) {
  Scanner sc{text};
  sc.name(kLongDays);
  sc.literal(", ");
  int day = sc.digits(2, 2);
  sc.literal("-");
  int month = sc.name(kMonths);
  sc.literal("-");
  int year = sc.digits(2, 2);
  sc.literal(" ");
  int h = 0, m = 0, s = 0;
  clock(sc, h, m, s);
  sc.literal(" ");
  std::size_t zone = 0;
  while (zone < sc.s.size() && sc.s[zone] >= 'A' && sc.s[zone] <= 'Z')
    ++zone;
  if (!sc.ok || zone < 3 || zone != sc.s.size()) return std::nullopt;
  // Two-digit years pivot at 69: 69 becomes 1969, 94 becomes 1994 and 68 becomes 2068.
  year += year >= 69 ? 1900 : 2000;
  return makeTime(year, month, day, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::system_clock::time_point> parseAsctime(std::string_view text) {
  Scanner sc{text};
  sc.name(kShortDays);
  sc.literal(" ");
  int month = sc.name(kMonths);
  sc.literal(" ");
  // A one-digit day is padded with a second blank, as in "Nov  6".
  if (sc.ok && !sc.s.empty() && sc.s[0] == ' ') sc.s.remove_prefix(1);
  int day = sc.digits(1, 2);
  sc.literal(" ");
  int h = 0, m = 0, s = 0;
  clock(sc, h, m, s);
  sc.literal(" ");
  int year = sc.digits(4, 4);
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return makeTime(year, month, day, h, m, s);
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  // "%s" needs terminated strings; data() gives them because the views cover whole literals.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kShortDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s) {
  // The order can't change the result, as the forms differ right after the weekday: "Sunday,"
  // fails in parseIMF, which takes "Sun" and then finds "day" instead of ", ".
  if (auto t = parseIMF(s)) return t;
  if (auto t = parseRFC850(s)) return t;
  return parseAsctime(s);
}

}  // namespace lib::http
