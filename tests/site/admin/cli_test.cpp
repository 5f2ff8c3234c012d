// The operator commands' flags, and their age syntax: days in front of the invite tool's
// durations, refused when the sum does not fit in nanoseconds rather than wrapped into a short
// age.

#include "site/admin/cli.hpp"

#include <gtest/gtest.h>

namespace site::admin {
namespace {

using namespace std::chrono_literals;

TEST(ParseAge, FitsOrIsRefusedAsTooLarge) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;  // none: too large
  };
  const Case cases[] = {
      {"400d", 400 * 24h},
      {"1d12h", 36h},
      {"36h", 36h},
      {"0000000000000000000000400d", 400 * 24h},
      {"106751d", 106751 * 24h},
      {"106751d23h47m16.854775807s", std::chrono::nanoseconds::max()},
      {"106751d23h47m16.854775808s", std::nullopt},
      {"106751d24h", std::nullopt},
      {"106752d", std::nullopt},
      {"213504d", std::nullopt},
      {"999999d", std::nullopt},
      {"99999999999999999999d", std::nullopt},
      {"1d2562047h", std::nullopt},
      {"2562048h", std::nullopt},
      {"18446744073.9s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseAge(c.text);
    if (c.want) {
      EXPECT_EQ(got ? got->count() : -1, c.want->count())
          << c.text << ": " << (got ? "" : got.error().text());
    } else if (got) {
      ADD_FAILURE() << c.text << " parsed as " << got->count() << "ns";
    } else {
      EXPECT_EQ(got.error().text(), "invalid age \"" + std::string(c.text) + "\": too large");
    }
  }
  // Malformed ages keep their own message.
  for (const char* text : {"", "400", "d", "-5d", "0d", "1d-2d", "a year"}) {
    auto got = parseAge(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(),
              "invalid age \"" + std::string(text) + "\" (examples: 400d, 36h, 1d12h)");
  }
}

TEST(ParseArgs, RepeatedFlagsKeepEveryValue) {
  auto got = parseArgs({"ann@example.com", "--add", "a", "--remove=b", "-add=c", "--json"},
                       {{"add", true}, {"remove", true}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->values("add"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(got->values("remove"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(got->values("json") == std::vector<std::string>{""});
  EXPECT_TRUE(got->values("env-file").empty());
  EXPECT_EQ(got->value("add"), "c") << "a single value is the last one";
  EXPECT_EQ(got->positional, (std::vector<std::string>{"ann@example.com"}));
}

}  // namespace
}  // namespace site::admin
