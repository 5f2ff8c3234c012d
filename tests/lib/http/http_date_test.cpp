/*
 * Checks that httpDate() writes one fixed form of a date, and that parseHTTPDate() reads that form
 * and two older ones back to the same instant. Tables hold the accepted and refused texts, and a
 * loop sends many instants through both functions to show that they are inverses at whole seconds.
 */
#include "lib/http/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace lib::http {
namespace {

TEST(HTTPDate, FormatsAndParsesAllThreeForms) {
  using namespace std::chrono;
  // 2026-12-15 12:00:00 UTC, a Tuesday.
  sys_seconds t = sys_days{year{2026} / December / 15} + hours{12};
  EXPECT_EQ(httpDate(t), "Tue, 15 Dec 2026 12:00:00 GMT");
  EXPECT_EQ(httpDate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Fractions are dropped, not rounded.
  EXPECT_EQ(httpDate(t + milliseconds(999)), "Tue, 15 Dec 2026 12:00:00 GMT");

  // Two-digit years land in the right century, 26 in 2026 and 94 in 1994. The form without a zone
  // pads a one-digit day with a space, and names match in either case.
  const std::pair<const char*, sys_seconds> good[] = {
      {"Tue, 15 Dec 2026 12:00:00 GMT", t},
      {"Tuesday, 15-Dec-26 12:00:00 GMT", t},
      {"Tue Dec 15 12:00:00 2026", t},
      {"Sun Nov  6 08:49:37 1994", sys_days{year{1994} / November / 6} + 8h + 49min + 37s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", sys_days{year{1994} / November / 6} + 8h + 49min + 37s},
      {"Tue, 29 Feb 2028 23:59:59 GMT", sys_days{year{2028} / February / 29} + 23h + 59min + 59s},
      {"tue, 15 dec 2026 12:00:00 GMT", t},
  };
  for (const auto& [text, want] : good) {
    auto got = parseHTTPDate(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Round trip over a spread of instants.
  for (std::int64_t s = -86400 * 365; s < 86400LL * 365 * 60; s += 86400 * 37 + 3671) {
    // Each step is 37 days plus 3671 seconds, or 1:01:11, so the day, hour, minute and second all
    // move between passes. The start lies before 1970, which covers negative counts.
    system_clock::time_point tp{seconds(s)};
    EXPECT_EQ(parseHTTPDate(httpDate(tp)), tp) << s;
  }
  // Each row breaks one rule: 29 February is refused for 2027 but accepted above for the leap year
  // 2028, and a trailing space or a one-digit day is enough to fail.
  const char* bad[] = {
      "",
      "Tue, 15 Dec 2026 12:00:00 UTC",
      "Tue, 15 Dec 2026 12:00:00 GMT ",
      "Tue, 32 Dec 2026 12:00:00 GMT",
      "Tue, 29 Feb 2027 12:00:00 GMT",
      "Tue, 15 Dec 2026 24:00:00 GMT",
      "Tue, 15 Dec 2026 12:60:00 GMT",
      "Tue, 15 Foo 2026 12:00:00 GMT",
      "Tue, 5 Dec 2026 12:00:00 GMT",
      "2026-12-15T12:00:00Z",
      "Tue Dec 15 12:00:00 26",
      // Beyond what a nanosecond clock holds: no date, never an overflow.
      "Tue, 15 Dec 2276 12:00:00 GMT",
      "Sun, 01 Jan 1003 00:00:00 GMT",
      "Mon, 02 Jan 4012 15:04:05 GMT",
  };
  for (const char* text : bad)
    EXPECT_FALSE(parseHTTPDate(text)) << text;
}

}  // namespace
}  // namespace lib::http
