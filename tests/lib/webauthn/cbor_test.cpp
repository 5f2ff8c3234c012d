/*
 * Checks which CBOR the decoder takes and what it makes of it. One table feeds hex through fromHex
 * to decode and compares acceptance alone: shortest-form heads, definite lengths, distinct integer
 * or text keys, valid UTF-8, and caps on nesting and item count. The second test looks inside
 * decoded values, at lookups by key, byte spans and the int64 limits, and at decodeFirst, which
 * unlike decode allows bytes after the item.
 */
#include "lib/webauthn/cbor.hpp"

#include <gtest/gtest.h>

#include "soft_authenticator.hpp"

namespace {

namespace cbor = lib::webauthn::cbor;
using webauthn_test::fromHex;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k)
    out += s;
  return out;
}

TEST(Cbor, AcceptsAndRefuses) {
  struct Case {
    std::string hex;
    bool ok;
    const char* why;
  };
  // Where a cap is tested the input is otherwise well formed, so the cap alone can refuse it:
  // 991388 announces 0x1388 = 5000 items and exactly 5000 zeros follow.
  std::vector<Case> cases = {
      {"00", true, "zero"},
      {"1818", true, "24 in one extra byte"},
      {"1817", false, "23 in one extra byte is not shortest form"},
      {"190017", false, "two-byte head for a one-byte value"},
      {"1a0000ffff", false, "four-byte head for a two-byte value"},
      {"1b00000000ffffffff", false, "eight-byte head for a four-byte value"},
      {"3903e7", true, "-1000"},
      {"5803616263", false, "length 3 in a one-byte head"},
      {"5f4100ff", false, "indefinite byte string"},
      {"9f00ff", false, "indefinite array"},
      {"bfff", false, "indefinite map"},
      {"c000", false, "tag"},
      {"f4", true, "false"},
      {"f5", true, "true"},
      {"f6", true, "null"},
      {"f7", false, "undefined"},
      {"f90000", false, "half float"},
      {"fb0000000000000000", false, "double"},
      {"e0", false, "simple value"},
      {"1c", false, "reserved additional information"},
      {"a201020103", false, "duplicate integer key"},
      {"a2616101616102", false, "duplicate text key"},
      {"a2616101616202", true, "distinct text keys"},
      {"a14001", false, "byte string key"},
      {"a18001", false, "array key"},
      {"62c328", false, "invalid UTF-8 in text"},
      {"63e282ac", true, "euro sign"},
      {"63eda080", false, "surrogate in text"},
      {"4a01", false, "byte string past the end"},
      {"9affffffff00", false, "array count past the end"},
      {"bb7fffffffffffffff00", false, "map count past the end"},
      {"0000", false, "trailing byte"},
      {"", false, "empty input"},
      {"82", false, "array missing its items"},
      {repeat("81", 16) + "00", true, "nesting at the cap"},
      {repeat("81", 17) + "00", false, "nesting past the cap"},
      {"991388" + repeat("00", 5000), false, "more items than the cap"},
  };
  for (const auto& c : cases) {
    auto v = cbor::decode(fromHex(c.hex));
    EXPECT_EQ(v.has_value(), c.ok) << c.why << (v ? "" : ": " + v.error().text());
  }
}

TEST(Cbor, DecodesValuesAndSpans) {
  // {1: 2, -1: h'0102', "k": [true, null, "x"]}
  auto data = fromHex(
      "a3"
      "0102"
      "20420102"
      "616b"
      "83f5f66178");
  auto v = cbor::decode(data);
  // Fatal, because the lines after it dereference v.
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->type, cbor::Type::Map);
  EXPECT_EQ(v->find(1)->integer(), 2);
  EXPECT_EQ(v->find(-1)->bytes, std::string("\x01\x02", 2));
  const cbor::Value* list = v->find("k");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 3u);
  EXPECT_TRUE(list->items[0].boolean);
  EXPECT_EQ(list->items[1].type, cbor::Type::Null);
  EXPECT_TRUE(list->items[2].isText("x"));
  // Offsets count from the start of the input: map head 1, first entry 2, second entry 4, key "k"
  // 2, so the list starts at 9. Its size takes in its own head: 83 f5 f6 61 78.
  EXPECT_EQ(list->offset, 9u);
  EXPECT_EQ(list->size, 5u);
  EXPECT_EQ(v->find(2), nullptr);

  // 2^64 - 1 is valid CBOR, so decoding succeeds and it is integer() that comes back empty.
  auto big = cbor::decode(fromHex("1bffffffffffffffff"));
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->integer());  // beyond int64
  // A negative item holding n stands for -1 - n, here -1 - (2^63 - 1) = -2^63, the lowest value
  // that still fits.
  auto low = cbor::decode(fromHex("3b7fffffffffffffff"));
  ASSERT_TRUE(low);
  EXPECT_EQ(low->integer(), INT64_MIN);

  std::size_t used = 0;
  // The map a1 01 02 ends after three bytes; ff ee would not decode, but is left unread.
  auto first = cbor::decodeFirst(fromHex("a10102ffee"), used);
  ASSERT_TRUE(first);
  EXPECT_EQ(used, 3u);
}

}  // namespace
