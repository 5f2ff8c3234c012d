#include "lib/http/cookie.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse(std::vector<std::string> headers) {
  Request r;
  r.header.add("Other", "sid=nope");
  for (const auto& h : headers)
    r.header.add("Cookie", h);
  Pairs out;
  for (auto& c : readCookies(r))
    out.emplace_back(c.name, c.value);
  return out;
}

TEST(ReadCookies, Table) {
  struct Case {
    std::vector<std::string> headers;
    Pairs want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"sid=abc.def"}, {{"sid", "abc.def"}}},
      {{"  a=1 ;b=2;  c=3  "}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      // Every Cookie header, in order.
      {{"a=1", "b=2; a=3"}, {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {{"q=\"quoted value\""}, {{"q", "quoted value"}}},
      {{"q=\"\""}, {{"q", ""}}},
      {{"q=\"half"}, {}},
      // Spaces and commas pass inside values; quotes, backslashes and controls do not.
      {{"v=a b,c"}, {{"v", "a b,c"}}},
      {{"v=a\\b; w=x\"y; ok=1"}, {{"ok", "1"}}},
      {{"v=caf\xC3\xA9; ok=1"}, {{"ok", "1"}}},
      // Names must be tokens.
      {{"bad name=1; (x)=2; good=3"}, {{"good", "3"}}},
      {{"=novalue; ;;; x=1"}, {{"x", "1"}}},
      // A bare name is an empty cookie; only the first '=' splits.
      {{"flag; k=a=b"}, {{"flag", ""}, {"k", "a=b"}}},
      {{"sp = 1"}, {{"sp", " 1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.headers), c.want) << testing::PrintToString(c.headers);
  }
}

TEST(ReadCookies, FirstByName) {
  Request r;
  r.header.add("Cookie", "x=1; sid=first");
  r.header.add("Cookie", "sid=second");
  EXPECT_EQ(cookie(r, "sid"), "first");
  EXPECT_EQ(cookie(r, "SID"), std::nullopt);
  EXPECT_EQ(cookie(r, "none"), std::nullopt);
}

}  // namespace
}  // namespace lib::http
