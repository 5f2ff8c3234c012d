// Reading and writing durations; every step of the reading checked, so that a huge value is
// refused rather than wrapped into a small one.
#include "lib/time/duration.hpp"

#include <cstdint>

namespace lib::time {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

constexpr std::int64_t kDayNanos = std::chrono::nanoseconds(std::chrono::hours(24)).count();

Error invalidDuration(std::string_view s) {
  return Error("time: invalid duration \"" + std::string(s) + "\"");
}

Error durationTooLarge(std::string_view s) {
  return wrap("time: invalid duration \"" + std::string(s) + "\"", ErrDurationTooLarge);
}

// The signed, unit-suffixed form; errors name orig, the whole text s is part of.
Result<std::chrono::nanoseconds> parseSigned(std::string_view orig, std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(invalidDuration(orig));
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
    if (!hadWhole && !hadFrac) return fail(invalidDuration(orig));
    std::size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9'))
      ++i;
    std::string_view unitName = s.substr(unitStart, i - unitStart);
    if (unitName.empty()) {
      return fail(Error("time: missing unit in duration \"" + std::string(orig) + "\""));
    }
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return fail(Error("time: unknown unit \"" + std::string(unitName) + "\" in duration \"" +
                        std::string(orig) + "\""));
    }
    std::uint64_t v = 0;
    // The fraction's share of the unit, truncated to whole nanoseconds; less than one unit, but
    // enough to carry a whole part just under 2^64 past it.
    const auto share =
        static_cast<std::uint64_t>(static_cast<long double>(fracNum) * unit->nanos / fracDen);
    if (overflow || __builtin_mul_overflow(whole, unit->nanos, &v) ||
        __builtin_add_overflow(v, share, &v) || v > limit ||
        __builtin_add_overflow(total, v, &total) || total > limit) {
      return fail(durationTooLarge(orig));
    }
    s.remove_prefix(i);
  }
  if (neg) {
    return std::chrono::nanoseconds(total == kMax + 1 ? INT64_MIN
                                                      : -static_cast<std::int64_t>(total));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view s, DurationSyntax syntax) {
  std::size_t digits = 0;
  if (syntax.leadingDays) {
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
      ++digits;
  }
  if (digits == 0 || digits == s.size() || s[digits] != 'd') return parseSigned(s, s);
  // Counted in plain integers with every step checked: an age past ~292 years must be refused,
  // not wrapped into a short one that a prune would take for "delete nearly everything".
  std::int64_t days = 0;
  for (char c : s.substr(0, digits)) {
    if (__builtin_mul_overflow(days, 10, &days) || __builtin_add_overflow(days, c - '0', &days)) {
      return fail(durationTooLarge(s));
    }
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(days, kDayNanos, &total)) return fail(durationTooLarge(s));
  std::string_view rest = s.substr(digits + 1);
  if (rest.empty()) return std::chrono::nanoseconds(total);
  auto more = parseSigned(s, rest);
  if (!more) return more;
  if (__builtin_add_overflow(total, more->count(), &total)) return fail(durationTooLarge(s));
  return std::chrono::nanoseconds(total);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // Built from the right: the fraction, then seconds, minutes and hours.
  char buf[32];
  int w = sizeof buf;
  const bool negative = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = 0 - u;

  // Writes v / 10^prec's fraction digits without trailing zeros; returns v / 10^prec.
  const auto fraction = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  const auto integer = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < 1'000'000'000) {
    // Under a second: one unit, with a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(fraction(u, prec));
  } else {
    buf[--w] = 's';
    u = fraction(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

}  // namespace lib::time
