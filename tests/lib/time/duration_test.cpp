// Durations as text: the accepted forms, the exact limits of 64-bit nanoseconds, what is
// refused as too large rather than wrapped, the ages with leading days that the operator's
// commands take, and the unit form written back.

#include "lib/time/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace lib::time {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Forms) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"48h", 48h},
      {"1h30m", 90min},
      {"90m", 90min},
      {"1.5h", 90min},
      {"+1s", 1s},
      {"-90m", -90min},
      {"0", 0s},
      {"-0", 0s},
      {"300ms", 300ms},
      {"2us", 2us},
      {"2\xc2\xb5s", 2us},
      {"2\xce\xbcs", 2us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1h", 2h},
      {"2562047h", 2562047h},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"10", std::nullopt},
      {"1d", std::nullopt},
      {"1.5.h", std::nullopt},
      {".s", std::nullopt},
      {" 1h", std::nullopt},
      {"1h ", std::nullopt},
      {"9999999999h", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(formatDuration(168h), "168h0m0s");
  EXPECT_EQ(formatDuration(90min), "1h30m0s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(0s), "0s");
}

// A duration past what nanoseconds in 64 bits hold is refused, however the text gets there: one
// large number of any unit, many digits, a fraction that carries over, or parts that only add
// up too much. At the very limits the value is exact.
TEST(ParseDuration, WhatDoesNotFitIsRefused) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  constexpr auto kMin = std::chrono::nanoseconds::min();
  struct Fits {
    const char* text;
    std::chrono::nanoseconds want;
  };
  const Fits fits[] = {
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"9223372036854775us", 9223372036854775us},
      {"9223372036854ms", 9223372036854ms},
      {"9223372036s", 9223372036s},
      {"153722867m", 153722867min},
      {"2562047h", 2562047h},
      {"000000000000000000000000000000001h", 1h},
      {"1.000000000000000000000000000000009s", 1s},
  };
  for (const auto& c : fits) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
  const char* tooLarge[] = {
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "9223372036854776us",
      "9223372036855ms",
      "9223372037s",
      "153722868m",
      "2562048h",
      "-2562048h",
      // Past 2^64 nanoseconds only once the fraction is added.
      "18446744073.9s",
      "18446744073709551616ns",
      "99999999999999999999999999h",
      "2562047h47m16.854775808s",
      "2562047h2562047h",
      "1000000h1000000h1000000h",
      "9223372036854775807ns1ns",
  };
  for (const char* text : tooLarge) {
    auto got = parseDuration(text);
    if (got) {
      ADD_FAILURE() << text << " parsed as " << got->count() << "ns";
      continue;
    }
    EXPECT_TRUE(lib::is(got.error(), ErrDurationTooLarge)) << text;
    EXPECT_EQ(got.error().text(),
              "time: invalid duration \"" + std::string(text) + "\": too large");
  }
  // Malformed text is not "too large", however long its number.
  for (const char* text : {"99999999999999999999999999", "99999999999999999999999999d"}) {
    auto got = parseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_FALSE(lib::is(got.error(), ErrDurationTooLarge)) << text;
  }
}

// A leading whole number of days, then a duration of its own; the days only in front, unsigned.
TEST(ParseDuration, LeadingDays) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;  // none: refused, not as too large
  };
  const Case cases[] = {
      {"400d", 400 * 24h},
      {"1d12h", 36h},
      {"0d", 0s},
      {"1d0", 24h},
      {"0000000000000000000000400d", 400 * 24h},
      {"106751d23h47m16.854775807s", std::chrono::nanoseconds::max()},
      {"1d-2h", 22h},  // the rest is a duration of its own, sign included
      {"+1h", 1h},     // no days: an ordinary duration
      {"36h", 36h},
      {"d", std::nullopt},
      {"400", std::nullopt},
      {"-5d", std::nullopt},
      {"1.5d", std::nullopt},
      {"12h1d", std::nullopt},
      {"1d2d", std::nullopt},
      {"1dx", std::nullopt},
      {"1d+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text, {.leadingDays = true});
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(got->count(), c.want->count()) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " parsed as " << got->count() << "ns";
      EXPECT_FALSE(is(got.error(), ErrDurationTooLarge)) << c.text;
    }
  }
  // Too large in the days, in their product with a day, or in the sum with the rest: the error
  // names the whole text.
  for (const char* text : {"106752d", "106751d24h", "106751d23h47m16.854775808s",
                           "99999999999999999999d", "1d2562047h", "213504d1h"}) {
    auto got = parseDuration(text, {.leadingDays = true});
    ASSERT_FALSE(got) << text << " parsed as " << got->count() << "ns";
    EXPECT_TRUE(is(got.error(), ErrDurationTooLarge)) << text;
    EXPECT_EQ(got.error().text(),
              "time: invalid duration \"" + std::string(text) + "\": too large");
  }
  // Without the option a day is no unit.
  auto plain = parseDuration("1d");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "time: unknown unit \"d\" in duration \"1d\"");
}

TEST(ParseDuration, MalformedTextSaysWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1h 2m", "time: unknown unit \"h \" in duration \"1h 2m\""},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want);
  }
}

// Every duration written reads back as itself, at the units' edges and the limits.
TEST(FormatDuration, ReadsBack) {
  const std::chrono::nanoseconds values[] = {
      0ns,
      1ns,
      999ns,
      1us,
      1001ns,
      999999ns,
      1ms,
      999999999ns,
      1s,
      59s,
      60s,
      3599999999999ns,
      1h,
      1h + 1ns,
      168h,
      -1ns,
      -90min,
      std::chrono::nanoseconds::max(),
      std::chrono::nanoseconds::min(),
  };
  for (auto d : values) {
    std::string text = formatDuration(d);
    auto back = parseDuration(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(back->count(), d.count()) << text;
  }
}

TEST(FormatDuration, MatchesTheUsualUnitForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1ms + 1ns, "1.000001ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {12s, "12s"},
      {60s, "1m0s"},
      {59min + 12s, "59m12s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {2h + 45min, "2h45m0s"},
      {336h, "336h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace lib::time
