// RFC 3339 text: the UTC seconds form the JSON answers and operator listings carry (as strftime
// wrote it), the log's nanosecond form, and local time with its offset.

#include "lib/time/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace lib::time {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// TZ set for the life of one test, and unset again after it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) { set(tz); }
  ~LocalZone() { set(nullptr); }
  // A copy's destructor would unset TZ while the original still counts on it.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;
  // The C library takes up a changed TZ through tzset, so it runs on both paths, after an unset as
  // well as after a set.
  void set(const char* tz) {
    if (tz == nullptr) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", tz, 1);
    }
    ::tzset();
  }
};

// The fraction is lost in to_time_t, which for an instant before 1970 may give the second after
// it. The one such entry in the table below is a whole second, so the comparison holds.
std::string strftimeUTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

TEST(FormatRFC3339, UTCSecondsAsStrftimeWroteThem) {
  const std::chrono::system_clock::time_point times[] = {
      std::chrono::system_clock::time_point{},
      sys_days{std::chrono::December / 15 / 2026} + 12h,
      sys_days{std::chrono::December / 15 / 2026} + 12h + 999999999ns,  // cut, not rounded
      sys_days{std::chrono::February / 29 / 2024} + 23h + 59min + 59s,
      sys_days{std::chrono::December / 31 / 1999} + 23h + 59min + 59s + 500ms,
      sys_days{std::chrono::January / 1 / 2262},
      std::chrono::system_clock::time_point::max(),
      sys_days{std::chrono::July / 4 / 1776} + 1h,
  };
  for (auto t : times) {
    std::string want = strftimeUTC(t);
    EXPECT_EQ(formatRFC3339(t), want);
    // Starting from a non-empty string shows that the text is added at the end and what was there
    // is kept.
    std::string appended = "at=";
    appendRFC3339(appended, t);
    EXPECT_EQ(appended, "at=" + want);
  }
  // A literal answer as well, so that a mistake shared with strftimeUTC would still show.
  EXPECT_EQ(formatRFC3339(sys_days{std::chrono::December / 15 / 2026} + 12h),
            "2026-12-15T12:00:00Z");
}

// Before 1970 the second is the one the instant falls in, fraction or not.
TEST(FormatRFC3339, SecondsBeforeTheEpochRoundDown) {
  // This is -0.5 s: rounded down it is second -1 with a fraction of +0.5, hence 23:59:59.5.
  // Cutting toward zero would give the first second of 1970.
  auto t = std::chrono::system_clock::time_point{} - 500ms;
  EXPECT_EQ(formatRFC3339(t), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339(t, {.fraction = Fraction::Nanos}), "1969-12-31T23:59:59.5Z");
}

TEST(FormatRFC3339, NanosecondsWithoutTrailingZeros) {
  auto base = sys_days{std::chrono::December / 15 / 2026} + 12h;
  // Trailing zeros go, but zeros that lead the fraction stay: 10ms is 010000000 in nine digits and
  // is written .01. When nothing is left, the point goes too.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "2026-12-15T12:00:00Z"},
      {1ns, "2026-12-15T12:00:00.000000001Z"},
      {500ms, "2026-12-15T12:00:00.5Z"},
      {123456us, "2026-12-15T12:00:00.123456Z"},
      {999999999ns, "2026-12-15T12:00:00.999999999Z"},
      {1s + 10ms, "2026-12-15T12:00:01.01Z"},
  };
  for (const auto& [offset, want] : cases) {
    EXPECT_EQ(formatRFC3339(base + offset, {.fraction = Fraction::Nanos}), want);
  }
}

TEST(FormatRFC3339, LocalOffsets) {
  // The 250ms show that the default form drops the fraction and that Nanos puts it ahead of the
  // offset.
  auto winter = sys_days{std::chrono::January / 15 / 2026} + 12h + 30min + 250ms;
  auto summer = sys_days{std::chrono::July / 15 / 2026} + 12h + 30min;
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* want;
  };
  // A POSIX TZ string counts westward, so XST-0:19:32 is 19 minutes 32 seconds ahead of UTC:
  // 12:30:00 becomes 12:49:32, while the offset loses its 32 seconds.
  const Case cases[] = {
      {"UTC", winter, "2026-01-15T12:30:00Z"},
      {"Europe/Paris", winter, "2026-01-15T13:30:00+01:00"},
      {"Europe/Paris", summer, "2026-07-15T14:30:00+02:00"},
      {"America/St_Johns", winter, "2026-01-15T09:00:00-03:30"},
      {"Asia/Kolkata", summer, "2026-07-15T18:00:00+05:30"},
      // An offset with seconds keeps whole minutes.
      {"XST-0:19:32", summer, "2026-07-15T12:49:32+00:19"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(formatRFC3339(c.t, {.zone = Zone::Local}), c.want) << c.tz;
  }
  LocalZone paris("Europe/Paris");
  EXPECT_EQ(formatRFC3339(winter, {.zone = Zone::Local, .fraction = Fraction::Nanos}),
            "2026-01-15T13:30:00.25+01:00");
}

TEST(Rfc3339Local, OffsetForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = std::chrono::sys_days{std::chrono::March / 7 / 2025} + 14h + 5min + 9s;
  // A local zone that is UTC ends in Z, not in +00:00.
  EXPECT_EQ(formatRFC3339(t, {.zone = Zone::Local}), "2025-03-07T14:05:09Z");
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  // The same instant after a change of zone within one process, so the formatter must follow tzset
  // and not hold on to an earlier zone.
  EXPECT_EQ(formatRFC3339(t, {.zone = Zone::Local}), "2025-03-07T15:05:09+01:00");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace lib::time
