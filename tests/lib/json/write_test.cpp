/*
 * Pins down the exact text that lib::json produces for numbers, strings, containers and raw text,
 * and its refusal of non-finite numbers. Most tests send a value through written() and compare the
 * whole result, so a changed digit, space or key order fails them. A second group calls the append
 * functions directly to switch HTML escaping off.
 */
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace json = lib::json;

namespace {

// On failure this records a non-fatal error and returns an empty string, so the caller's loop goes
// on to its remaining cases. The error is read only when the check fails, because gtest evaluates
// the streamed part only then.
std::string written(const json::Value& v) {
  auto r = json::write(v);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : std::string();
}

TEST(JsonWrite, Scalars) {
  struct Case {
    json::Value value;
    std::string want;
  };
  // Integers keep the full signed and unsigned 64-bit ranges. Doubles get the shortest digits that
  // read back the same, filled up with zeros below 1e21. The literal 9007199254740993.0 is 2^53 +
  // 1, which a double cannot hold, so it is already ...992 before it is written.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-17, "-17"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {3.0, "3"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {100.0, "100"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {123.456, "123.456"},
      {0.001, "0.001"},
      {-1.5e-6, "-0.0000015"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e-10, "1e-10"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(written(c.value), c.want);
}

TEST(JsonWrite, DoublesRoundTripInTheExpectedNotation) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random values spread the samples over all exponents, subnormals
    // included. The fixed seed repeats the same sequence on each run.
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = written(d);
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // Comparing bits instead of values also tells -0 from 0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
    const double a = std::fabs(d);
    const bool exponent = text.find('e') != std::string::npos;
    // Zero needs its own exception: it is below 1e-6 but is written without an exponent.
    ASSERT_EQ(exponent, a != 0 && (a < 1e-6 || a >= 1e21)) << text;
    // No "e-07" style padding of negative exponents.
    if (const auto e = text.find("e-"); e != std::string::npos && text.size() - e == 4) {
      // Four characters from the "e" on means a two-digit exponent, as in "e-10"; "1e-7" leaves
      // three and is skipped.
      ASSERT_NE(text[e + 2], '0') << text;
    }
  }
}

TEST(JsonWrite, NonFiniteNumbersFail) {
  EXPECT_FALSE(json::write(std::nan("")).has_value());
  EXPECT_FALSE(json::write(std::numeric_limits<double>::infinity()).has_value());
  // The infinity sits two levels deep, so the failure has to travel up through object and array.
  const json::Array nested{1, json::Object{{"x", -std::numeric_limits<double>::infinity()}}};
  auto r = json::write(nested);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "json: unsupported value: -Inf");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text / ok", R"("plain text / ok")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases)
    EXPECT_EQ(written(c.in), c.want) << c.in;
}

TEST(JsonWrite, HtmlEscapingCanBeTurnedOff) {
  std::string out;
  // The flag affects only <, > and &; U+2028 and the quote are escaped either way.
  json::appendString(out, "<a&b>\u2028\"", false);
  EXPECT_EQ(out, R"("<a&b>\u2028\"")");
  // Both functions append, so the old text has to go first.
  out.clear();
  ASSERT_TRUE(json::appendValue(out, json::Object{{"<k>", "&"}}, false));
  EXPECT_EQ(out, R"({"<k>":"&"})");
}

TEST(JsonWrite, ContainersAreCompactWithKeysInByteOrder) {
  const json::Object obj{
      {"b", 1},
      {"a", 2},
      {"A", 3},
      {"é", 4},
      {"aa", 5},
      {"<k>", true},
      {"list", json::Array{1, "x", nullptr, json::Object{}, json::Array{}}},
      {"nested", json::Object{{"z", 0.5}, {"y", json::Array{json::Array{}}}}},
  };
  // Keys are sorted by their unescaped bytes: "<" (0x3c) comes before "A" (0x41), whereas the
  // escaped form starts with a backslash (0x5c) and would come after it. "é" starts with 0xc3 and
  // so ends up last.
  EXPECT_EQ(written(obj),
            R"({"\u003ck\u003e":true,"A":3,"a":2,"aa":5,"b":1,"list":[1,"x",null,{},[]],)"
            R"("nested":{"y":[[]],"z":0.5},"é":4})");
}

TEST(JsonWrite, RawTextIsCopiedAsItStands) {
  // The space and the "<" inside the raw text survive, and an empty Raw becomes null, which keeps
  // the object valid JSON.
  EXPECT_EQ(written(json::Object{{"r", json::Raw{"[1, \"<\"]"}}, {"e", json::Raw{}}}),
            R"({"e":null,"r":[1, "<"]})");
}

}  // namespace
