#include "auth/cmd/invite/cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace invitecmd {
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

TEST(ParseArgs, FlagForms) {
  auto p = parseArgs({"-email", "a@b.c", "--username=bob", "--ttl", "24h", "-base-url=http://x"});
  ASSERT_EQ(p.outcome, Parsed::Outcome::Run) << p.error;
  EXPECT_EQ(p.options.email, "a@b.c");
  EXPECT_EQ(p.options.username, "bob");
  EXPECT_EQ(p.options.ttl, 24h);
  EXPECT_EQ(p.options.baseURL, "http://x");
  EXPECT_EQ(p.options.envFile, "/etc/vontra-site/env");
  EXPECT_TRUE(p.options.roles.empty());
  // The one flag that may be repeated: every value kept, in order.
  EXPECT_EQ(parseArgs({"-role", "b", "--role=a", "-email", "x", "--role", "b"}).options.roles,
            (std::vector<std::string>{"b", "a", "b"}));

  EXPECT_EQ(parseArgs({}).options.baseURL, std::string("https://") + SITE_DOMAIN);
  EXPECT_EQ(parseArgs({}).options.ttl, 168h);
  EXPECT_EQ(parseArgs({"-h"}).outcome, Parsed::Outcome::Help);
  EXPECT_EQ(parseArgs({"--help"}).outcome, Parsed::Outcome::Help);
  EXPECT_EQ(parseArgs({"-email", "x", "stop", "-bogus"}).outcome, Parsed::Outcome::Run)
      << "flags end at the first non-flag argument";
  EXPECT_EQ(parseArgs({"--", "-bogus"}).outcome, Parsed::Outcome::Run);

  struct Bad {
    std::vector<std::string> args;
    const char* error;
  };
  const Bad bad[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--email"}, "flag needs an argument: -email"},
      {{"-ttl", "soon"}, "invalid value \"soon\" for flag -ttl: parse error"},
      {{"---email=x"}, "bad flag syntax: ---email=x"},
  };
  for (const auto& b : bad) {
    auto got = parseArgs(b.args);
    EXPECT_EQ(got.outcome, Parsed::Outcome::UsageError) << b.error;
    EXPECT_EQ(got.error, b.error);
  }
  std::string usage = flagUsage();
  EXPECT_NE(usage.find("invitee email (required)"), std::string::npos);
  EXPECT_NE(usage.find("(default 168h0m0s)"), std::string::npos);
}

TEST(LoadEnvFile, LiteralValuesNeverOverwrite) {
  std::string path = ::testing::TempDir() + "/invite-env-test";
  {
    std::ofstream out(path, std::ios::binary);
    out << "# comment\r\n"
           "\n"
           "  INVITE_T_A = \"quoted value\"  \r\n"
           "INVITE_T_B=x=y\n"
           "no equals sign here\n"
           "export INVITE_T_C=1\n"
           "INVITE_T_KEEP=from-file\n"
           "=empty key\n"
           "INVITE_T_EMPTYSET=filled";
  }
  ::setenv("INVITE_T_KEEP", "from-env", 1);
  ::setenv("INVITE_T_EMPTYSET", "", 1);
  ASSERT_TRUE(loadEnvFile(path));
  EXPECT_STREQ(std::getenv("INVITE_T_A"), "\"quoted value\"");
  EXPECT_STREQ(std::getenv("INVITE_T_B"), "x=y");
  EXPECT_STREQ(std::getenv("export INVITE_T_C"), "1");
  EXPECT_STREQ(std::getenv("INVITE_T_KEEP"), "from-env");
  EXPECT_STREQ(std::getenv("INVITE_T_EMPTYSET"), "filled") << "empty counts as unset";
  EXPECT_FALSE(loadEnvFile(path + ".missing"));
}

TEST(Rfc3339Local, OffsetForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = std::chrono::sys_days{std::chrono::March / 7 / 2025} + 14h + 5min + 9s;
  EXPECT_EQ(rfc3339Local(t), "2025-03-07T14:05:09Z");
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  EXPECT_EQ(rfc3339Local(t), "2025-03-07T15:05:09+01:00");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace invitecmd
