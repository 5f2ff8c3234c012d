// Percent-encoding: the unreserved characters always bare, the caller's set bare too, and every
// other byte, controls, NUL and each byte of UTF-8 included, as %XX in upper-case hex.

#include "lib/text/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lib::text {
namespace {

TEST(PercentEncode, Table) {
  constexpr std::string_view kSegment = "!$&'()*+,;=:@";
  struct Case {
    std::string in;
    std::string_view keep;
    const char* want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d#e%f", "", "a%20b%2Fc%3Fd%23e%25f"},
      {"!$&'()*+,;=:@", "", "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40"},
      {"!$&'()*+,;=:@", kSegment, "!$&'()*+,;=:@"},
      {"a/b?c#d%e f", kSegment, "a%2Fb%3Fc%23d%25e%20f"},
      {"/a b/c;d", "$&+,/:;=@", "/a%20b/c;d"},
      {"x&y=z+w", "!$'()*,:@", "x%26y%3Dz%2Bw"},
      {std::string("\0\x01\x1F\x7F", 4), "", "%00%01%1F%7F"},
      {"caf\xc3\xa9", "", "caf%C3%A9"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "", "%E2%82%AC%F0%9F%98%80"},
      {"\xff\xfe", "", "%FF%FE"},  // bytes that start no character all the same
      {"\"<>\\^`{|}[]", "", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncode(c.in, c.keep), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lib::text
