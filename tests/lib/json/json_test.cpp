/*
 * Exercises the JSON library in both directions: values are written to text, text is parsed into
 * trees of nodes, decoded into C++ variables, or walked in place with cursors. Most expectations
 * are exact strings, because number notation, escaping, key order and raw text are compared byte
 * for byte. The writing tests mostly go through written, and many of the decoding tests go through
 * decodeInto, which binds the members of a Record. Each test builds its own input, and the one
 * that uses random numbers has a fixed seed, so the order of tests does not matter and a failure
 * repeats.
 */
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace json = lib::json;

namespace {

// Returns the written text, or records a test failure and returns an empty string so that the
// caller's comparison fails too. It uses EXPECT because ASSERT contains a plain return, which does
// not compile in a function that returns a value.
std::string written(const json::Value& v) {
  auto r = json::write(v);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : std::string();
}

// ----- writing -----

TEST(JsonWrite, Scalars) {
  struct Case {
    json::Value value;
    std::string want;
  };
  // Doubles are written with the shortest digits that read back to the same value, and the
  // notation depends on size. From 1e-6 up to, but not including, 1e21 it is plain decimal, so
  // 1e20 gives 21 digits while 1e21 gives "1e+21", and 1e-6 gives "0.000001" while 1e-7 gives
  // "1e-7". The literal 9007199254740993.0 is already rounded to ...992 by the C++ compiler, since
  // no double holds the odd value.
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
  // The fixed seed gives the same sequence on each run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Reinterpreting 64 random bits reaches both signs and the whole exponent range, whereas a
    // uniform distribution over values would hardly ever yield tiny numbers.
    double d = std::bit_cast<double>(rng());
    // Bit patterns for infinity and NaN turn up as well, and write refuses those.
    if (!std::isfinite(d)) continue;
    const std::string text = written(d);
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // Comparing bits is stricter than ==, which would accept 0.0 in place of -0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
    const double a = std::fabs(d);
    const bool exponent = text.find('e') != std::string::npos;
    // Zero is excluded explicitly because it is below 1e-6 yet is written without an exponent.
    ASSERT_EQ(exponent, a != 0 && (a < 1e-6 || a >= 1e21)) << text;
    // No "e-07" style padding of negative exponents.
    if (const auto e = text.find("e-"); e != std::string::npos && text.size() - e == 4) {
      // A distance of 4 from "e-" to the end means exactly two exponent digits, as in "e-10", so e
      // + 2 is the first of them. A zero there would be padding.
      ASSERT_NE(text[e + 2], '0') << text;
    }
  }
}

TEST(JsonWrite, NonFiniteNumbersFail) {
  EXPECT_FALSE(json::write(std::nan("")).has_value());
  EXPECT_FALSE(json::write(std::numeric_limits<double>::infinity()).has_value());
  // The infinity sits inside an object inside an array, so the error has to travel up through both
  // containers.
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
  // The flag affects only <, > and &. U+2028 and the quote are still escaped.
  json::appendString(out, "<a&b>\u2028\"", false);
  EXPECT_EQ(out, R"("<a&b>\u2028\"")");
  // The append functions add to the end of the string, so the earlier result must be cleared
  // first.
  out.clear();
  // The key and the value are both written unescaped, so the flag reaches inside containers.
  ASSERT_TRUE(json::appendValue(out, json::Object{{"<k>", "&"}}, false));
  EXPECT_EQ(out, R"({"<k>":"&"})");
}

TEST(JsonWrite, ContainersAreCompactWithKeysInByteOrder) {
  // The entries are listed out of order so that the sorting shows. By first byte, "<" (0x3C) comes
  // before "A" (0x41), "a" (0x61) and the lead byte of "é" (0xC3), and "a" precedes "aa" as its
  // prefix. The order is that of the unescaped keys: the escaped form of "<k>" starts with a
  // backslash (0x5C), which would sort after "A".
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
  EXPECT_EQ(written(obj),
            R"({"\u003ck\u003e":true,"A":3,"a":2,"aa":5,"b":1,"list":[1,"x",null,{},[]],)"
            R"("nested":{"y":[[]],"z":0.5},"é":4})");
}

TEST(JsonWrite, RawTextIsCopiedAsItStands) {
  // The "<" and the space inside the raw text stay as they are. A Raw with no text is written as
  // null, which keeps the object valid JSON.
  EXPECT_EQ(written(json::Object{{"r", json::Raw{"[1, \"<\"]"}}, {"e", json::Raw{}}}),
            R"({"e":null,"r":[1, "<"]})");
}

// ----- reading -----

TEST(JsonParseFirst, ReadsOneValueAndLeavesTheRest) {
  struct Case {
    std::string text;
    // Counts the bytes from the start of the text to the end of the value, so leading whitespace
    // is included and anything after the value is not.
    std::size_t consumed;
    std::string raw;
  };
  // In " \t\r\n null" five whitespace bytes and four letters give 9 consumed, while raw holds only
  // "null". A number ends where its grammar ends: after a leading 0 no further digit can follow,
  // so "01" reads as "0" with one byte consumed.
  const Case cases[] = {
      {R"({"a":1} trailing)", 7, R"({"a":1})"},
      {"[1,2]]", 5, "[1,2]"},
      {"123abc", 3, "123"},
      {"01", 1, "0"},
      {R"("x"y)", 3, R"("x")"},
      {"true false", 4, "true"},
      {" \t\r\n null", 9, "null"},
      {"{}{}", 2, "{}"},
      {"-0.5e+3,", 7, "-0.5e+3"},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 0;
    auto n = json::parseFirst(c.text, &consumed);
    ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error().text();
    EXPECT_EQ(consumed, c.consumed) << c.text;
    EXPECT_EQ(n->raw, c.raw) << c.text;
  }
}

TEST(JsonParseFirst, RejectsMalformedInput) {
  // These fail even though text after the first value is allowed, because the first value itself
  // is broken or incomplete. "1." is an error, not a 1 followed by a dot: once a fraction or
  // exponent has begun, it needs a digit. The writer replaces invalid UTF-8, but the reader
  // refuses it, in keys as well as in values.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,",
      "tru",
      "trux",
      "nul",
      "-",
      "-x",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "+1",
      ".5",
      "'x'",
      R"({"a" 1})",
      "{a:1}",
      R"({"a":1,})",
      "[1,]",
      "[1 2]",
      R"({"a":1 "b":2})",
      R"("abc)",
      std::string("\"a\x01\""),
      "\"a\nb\"",
      R"("\x")",
      R"("\u12G4")",
      R"("\u12")",
      "\"\\",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",
      "{\"\xff\":1}",
  };
  for (const auto& text : cases) {
    auto n = json::parseFirst(text);
    EXPECT_FALSE(n.has_value()) << "accepted: " << text;
    // error() may be read only on a failed result. EXPECT does not stop the test, so this guard is
    // needed when a case is wrongly accepted.
    if (!n) {
      EXPECT_TRUE(n.error().text().starts_with("json: ")) << n.error().text();
    }
  }
}

TEST(JsonParse, WholeTextMustBeOneValue) {
  for (const std::string ok : {"{} ", " [1] \n", "\"x\"", "0", "-1.5E-2\t"}) {
    EXPECT_TRUE(json::parse(ok).has_value()) << ok;
  }
  // "{}x" and "01" would pass parseFirst, which stops after one value. Here anything but
  // whitespace after the value is an error.
  for (const std::string bad : {"{}x", "1 2", "{}{}", "[1]]", "01", "null,", "\"a\" \"b\""}) {
    EXPECT_FALSE(json::parse(bad).has_value()) << bad;
  }
}

TEST(JsonParse, ValuesAndKinds) {
  auto n = json::parse(R"({"t":true,"f":false,"n":null,"i":-0,"e":1E+2,"s":"x","a":[],"o":{}})");
  ASSERT_TRUE(n.has_value()) << n.error().text();
  using K = json::Node::Kind;
  // Listed in the order of the source text, because members are compared by index.
  const std::pair<std::string, K> want[] = {{"t", K::Bool},   {"f", K::Bool},   {"n", K::Null},
                                            {"i", K::Number}, {"e", K::Number}, {"s", K::String},
                                            {"a", K::Array},  {"o", K::Object}};
  ASSERT_EQ(n->members.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(n->members[i].key, want[i].first);
    EXPECT_EQ(n->members[i].value.kind, want[i].second) << want[i].first;
  }
  EXPECT_TRUE(n->members[0].value.boolean);
  EXPECT_FALSE(n->members[1].value.boolean);
  // The number's spelling is kept, capital E and plus sign included.
  EXPECT_EQ(n->members[4].value.raw, "1E+2");
}

TEST(JsonParse, StringEscapesAndSurrogates) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00")", "\uFFFD"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ude00\ud83d\ude00")", "\uFFFD😀"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
      {"\"é😀\x7f\"", "é😀\x7f"},
  };
  for (const auto& c : cases) {
    auto n = json::parse(c.text);
    ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error().text();
    // string holds the decoded characters, while raw keeps the quotes and escapes as they were
    // written.
    EXPECT_EQ(n->string, c.want) << c.text;
    EXPECT_EQ(n->raw, c.text);
  }
}

TEST(JsonParse, NestingDepthIsCapped) {
  // Wraps the number 1 in depth containers: a depth of 2 gives [[1]] or {"a":{"a":1}}.
  const auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i)
      s += objects ? "{\"a\":" : "[";
    s += "1";
    for (int i = 0; i < depth; ++i)
      s += objects ? "}" : "]";
    return s;
  };
  // The limit is inclusive: exactly kMaxDepth levels parse and one more fails, for arrays and
  // objects alike.
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth, false)).has_value());
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth, true)).has_value());
  for (bool objects : {false, true}) {
    auto n = json::parse(nested(json::kMaxDepth + 1, objects));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), "json: exceeded max depth");
  }
  // Hostile input far deeper than any stack would take.
  EXPECT_FALSE(json::parseFirst(std::string(1'000'000, '[')).has_value());
}

TEST(JsonParse, RawTextIsKeptByteForByte) {
  const std::string body =
      "  { \"a\" : [ 1.50 , 1e2 , \"x\\u0041\" , -0 ] ,\n \"b\":{ } }  trailing";
  // Declared outside the block below so that it outlives the parsed tree.
  std::optional<json::Node> inner;
  {
    auto n = json::parseFirst(body);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    // The root's raw text runs from its opening to its closing brace. The two leading spaces and
    // the trailing word are left out, but spaces and the newline inside stay.
    EXPECT_EQ(n->raw, "{ \"a\" : [ 1.50 , 1e2 , \"x\\u0041\" , -0 ] ,\n \"b\":{ } }");
    const auto& a = n->members.at(0).value;
    EXPECT_EQ(a.raw, "[ 1.50 , 1e2 , \"x\\u0041\" , -0 ]");
    ASSERT_EQ(a.items.size(), 4u);
    EXPECT_EQ(a.items[0].raw, "1.50");
    EXPECT_EQ(a.items[1].raw, "1e2");
    EXPECT_EQ(a.items[2].raw, "\"x\\u0041\"");
    // The doubled backslash in the C++ literal puts a JSON escape in the body, which string shows
    // decoded as "A".
    EXPECT_EQ(a.items[2].string, "xA");
    EXPECT_EQ(a.items[3].raw, "-0");
    EXPECT_EQ(n->members.at(1).value.raw, "{ }");
    // Nested values share the parse's one copy of the text instead of holding their own.
    EXPECT_EQ(a.source, n->source);
    // Together these bounds show that the array's raw text lies within the root's, so it is a view
    // of the same characters.
    EXPECT_GE(a.raw.data(), n->raw.data());
    EXPECT_LE(a.raw.data() + a.raw.size(), n->raw.data() + n->raw.size());
    // Copying the node copies its source too, which keeps the characters behind its raw views
    // alive once n is destroyed.
    inner = a;
  }
  // A node copied out stays valid after the rest of the tree is gone.
  EXPECT_EQ(inner->items[1].raw, "1e2");
  EXPECT_EQ(inner->raw, "[ 1.50 , 1e2 , \"x\\u0041\" , -0 ]");
}

// The tree neither merges nor overrides members, and "k" and "K" stay distinct. Choosing a winner
// happens only when a tree or text is decoded into fields.
TEST(JsonParse, DuplicateKeysAreKeptInSourceOrder) {
  auto n = json::parse(R"({"k":1,"K":2,"k":3})");
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[0].value.raw, "1");
  EXPECT_EQ(n->members[1].key, "K");
  EXPECT_EQ(n->members[2].value.raw, "3");
}

TEST(JsonParse, MegabyteBody) {
  // The shape of a telemetry upload: many small rows and events.
  std::string body = R"({"demo":"x","hist":[)";
  int rows = 0;
  // Rows are added until the body reaches a million bytes, so their number follows from the row
  // size. The first is [0,0.25,1e-3,-7,"s\n",{"frame":0}], where \n is a JSON escape.
  while (body.size() < 1'000'000) {
    // The comma goes before each row except the first, because a trailing comma would make the
    // array invalid.
    if (rows > 0) body += ',';
    body += "[" + std::to_string(rows) +
            ",0.25,1e-3,-7,\"s\\n\",{\"frame\":" + std::to_string(rows) + "}]";
    ++rows;
  }
  body += "]}";
  auto n = json::parse(body);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  const auto& hist = n->members.at(1).value;
  ASSERT_EQ(hist.items.size(), static_cast<std::size_t>(rows));
  // Rows are numbered from 0, so the last one carries rows - 1. Index 5 is the object at the end
  // of the row.
  EXPECT_EQ(hist.items.back().items.at(5).raw, "{\"frame\":" + std::to_string(rows - 1) + "}");
}

// ----- decoding into records -----

struct Profile {
  std::string name;
  std::int64_t age = 0;
};

// Gathers scalar, list, optional, raw and nested targets in one record. The defaults are markers
// that show whether a decode touched a member; roles, for example, starts with one entry so that
// clearing it is visible.
struct Record {
  std::string email = "keep@x";
  std::int64_t id = 42;
  std::int32_t small = 7;
  std::uint32_t count = 9;
  double score = 1.5;
  bool admin = true;
  std::vector<std::string> roles{"r"};
  std::optional<std::int64_t> frame;
  std::optional<json::Node> extra;
  std::vector<json::Node> events;
  std::vector<std::vector<double>> hist;
  Profile profile;
  std::string kind;

  // Runs inside json::decode and only registers the targets. The order of the calls does not have
  // to follow the order of keys in the text.
  void declare(json::Fields& f) {
    f.field("email", email);
    f.field("id", id);
    f.field("small", small);
    f.field("count", count);
    f.field("score", score);
    f.field("admin", admin);
    f.field("roles", roles);
    f.field("frame", frame);
    f.field("extra", extra);
    f.field("events", events);
    f.field("hist", hist);
    // The nested callback reaches profile through this, so the record must not move or go away
    // while decoding runs.
    f.object("profile", [this](json::Fields& p) {
      p.field("name", profile.name);
      p.field("age", profile.age);
    });
    f.field("kind", kind);
  }
};

// Members that the text does not mention keep their values, so a second call on the same record
// builds on the first.
lib::Status decodeInto(Record& r, std::string_view text) {
  return json::decode(text, [&r](json::Fields& f) { r.declare(f); });
}

TEST(JsonDecode, KeysMatchExactlyThenIgnoringCase) {
  Record r;
  ASSERT_TRUE(decodeInto(r, R"({"EMAIL":"a@b","Id":5,"pRoFiLe":{"NAME":"n"}})"));
  EXPECT_EQ(r.email, "a@b");
  EXPECT_EQ(r.id, 5);
  EXPECT_EQ(r.profile.name, "n");

  // Kelvin sign and long s fold onto ASCII letters; other non-ASCII letters do not.
  Record k;
  // The compiler converts these escapes to UTF-8 before the decoder sees them, so the folding is
  // tested on the characters themselves. The key with é matches nothing and is skipped without an
  // error.
  ASSERT_TRUE(decodeInto(k, "{\"\u212Aind\":\"kelvin\",\"\u017Fcore\":2.5,\"\u00E9mail\":\"x\"}"));
  EXPECT_EQ(k.kind, "kelvin");
  EXPECT_EQ(k.score, 2.5);
  EXPECT_EQ(k.email, "keep@x");

  // An exact match wins over a field that only matches ignoring case.
  std::string lower, upper;
  ASSERT_TRUE(json::decode(R"({"Name":"exact"})", [&](json::Fields& f) {
    f.field("name", lower);
    f.field("Name", upper);
  }));
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "");
}

TEST(JsonDecode, LaterDuplicatesWinAndUnknownKeysAreIgnored) {
  Record r;
  // The unknown "zzz" holds nested containers and a null, and the decoder must step over the whole
  // value to find the next key.
  ASSERT_TRUE(decodeInto(r, R"({"email":"a","zzz":{"deep":[1,{"x":null}]},"EMAIL":"b"})"));
  EXPECT_EQ(r.email, "b");
  // Swapping the two spellings shows that an exact match gets no priority among duplicates: the
  // last occurrence in the text is the one that stays.
  ASSERT_TRUE(decodeInto(r, R"({"EMAIL":"b","email":"a","id":1,"id":2})"));
  EXPECT_EQ(r.email, "a");
  EXPECT_EQ(r.id, 2);
}

TEST(JsonDecode, NullLeavesScalarsButClearsListsAndOptionals) {
  Record r;
  r.frame = 3;
  r.hist = {{1}};
  // A null profile leaves its members alone, as it does for the scalars, and is not a type error.
  ASSERT_TRUE(decodeInto(r, R"({"email":null,"id":null,"small":null,"count":null,"score":null,)"
                            R"("admin":null,"profile":null,"roles":null,"frame":null,)"
                            R"("hist":null,"extra":null})"));
  EXPECT_EQ(r.email, "keep@x");
  EXPECT_EQ(r.id, 42);
  EXPECT_EQ(r.small, 7);
  EXPECT_EQ(r.count, 9u);
  EXPECT_EQ(r.score, 1.5);
  EXPECT_TRUE(r.admin);
  EXPECT_TRUE(r.roles.empty());
  EXPECT_FALSE(r.frame.has_value());
  EXPECT_TRUE(r.hist.empty());
  ASSERT_TRUE(r.extra.has_value());
  EXPECT_EQ(r.extra->kind, json::Node::Kind::Null);
  EXPECT_EQ(r.extra->raw, "null");
}

TEST(JsonDecode, TypeAndRangeErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Range checks follow the target: 2147483648 is one past the int32 maximum, 4294967296 one past
  // that of uint32, and -1 has no uint32 value. Only range and integer-syntax errors quote the
  // number. An error in a nested object names just the inner key, so the one inside profile says
  // "age". A zero mantissa with a huge exponent is still 0 and is accepted.
  const Case cases[] = {
      {R"({"email":5})", R"(json: cannot unmarshal number into field "email" of type string)"},
      {R"({"id":"5"})", R"(json: cannot unmarshal string into field "id" of type int64)"},
      {R"({"admin":"true"})", R"(json: cannot unmarshal string into field "admin" of type bool)"},
      {R"({"admin":1})", R"(json: cannot unmarshal number into field "admin" of type bool)"},
      {R"({"roles":"a"})", R"(json: cannot unmarshal string into field "roles" of type []string)"},
      {R"({"roles":[1]})", R"(json: cannot unmarshal number into field "roles" of type string)"},
      {R"({"profile":[]})", R"(json: cannot unmarshal array into field "profile" of type object)"},
      {R"({"profile":{"age":"x"}})",
       R"(json: cannot unmarshal string into field "age" of type int64)"},
      {R"({"score":"1.5"})", R"(json: cannot unmarshal string into field "score" of type float64)"},
      {R"({"hist":[[1,"a"]]})",
       R"(json: cannot unmarshal string into field "hist" of type float64)"},
      {R"({"hist":[1]})", R"(json: cannot unmarshal number into field "hist" of type []float64)"},
      {R"({"id":9223372036854775807})", ""},
      {R"({"id":-9223372036854775808})", ""},
      {R"({"id":-0})", ""},
      {R"({"id":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "id" of type int64)"},
      {R"({"id":1.5})", R"(json: cannot unmarshal number 1.5 into field "id" of type int64)"},
      {R"({"id":1.0})", R"(json: cannot unmarshal number 1.0 into field "id" of type int64)"},
      {R"({"id":1e2})", R"(json: cannot unmarshal number 1e2 into field "id" of type int64)"},
      {R"({"small":2147483647})", ""},
      {R"({"small":-2147483648})", ""},
      {R"({"small":2147483648})",
       R"(json: cannot unmarshal number 2147483648 into field "small" of type int32)"},
      {R"({"count":4294967295})", ""},
      {R"({"count":4294967296})",
       R"(json: cannot unmarshal number 4294967296 into field "count" of type uint32)"},
      {R"({"count":-1})", R"(json: cannot unmarshal number -1 into field "count" of type uint32)"},
      {R"({"score":1e400})",
       R"(json: cannot unmarshal number 1e400 into field "score" of type float64)"},
      {R"({"score":-1e400})",
       R"(json: cannot unmarshal number -1e400 into field "score" of type float64)"},
      {R"({"score":1e-400})", ""},
      {R"({"score":0.000e999999999999})", ""},
      {R"({"email":"\u00e9"})", ""},
      {"{\"email\":\"\xff\"}", "json: invalid UTF-8 in string at offset 10"},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps one case's values out of the next.
    Record r;
    auto st = decodeInto(r, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.text << ": " << st.error().text();
    } else {
      // ASSERT leaves the test here, so the next line cannot ask a successful status for its
      // error.
      ASSERT_FALSE(st.has_value()) << c.text;
      EXPECT_EQ(st.error().text(), c.error) << c.text;
    }
  }
}

TEST(JsonDecode, NumbersLandExactly) {
  Record r;
  ASSERT_TRUE(decodeInto(r, R"({"id":-9223372036854775808,"score":1e-400,"count":0,"small":-5})"));
  EXPECT_EQ(r.id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.score, 0.0);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.small, -5);
  ASSERT_TRUE(decodeInto(r, R"({"score":-1e-400})"));
  EXPECT_TRUE(std::signbit(r.score));
  ASSERT_TRUE(decodeInto(r, R"({"score":0.1})"));
  // Exact equality is right here: the compiler and the decoder must both pick the double nearest
  // to 0.1.
  EXPECT_EQ(r.score, 0.1);
}

TEST(JsonDecode, TypeErrorStillAssignsTheOtherMembers) {
  Record r;
  // email and admin both have the wrong type, each with a valid member after it, so id and small
  // show that decoding goes on after either error.
  auto st = decodeInto(r, R"({"email":5,"id":7,"admin":"no","small":1})");
  ASSERT_FALSE(st.has_value());
  // The first error is the one reported.
  EXPECT_EQ(st.error().text(),
            R"(json: cannot unmarshal number into field "email" of type string)");
  EXPECT_EQ(r.email, "keep@x");
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.small, 1);
}

TEST(JsonDecode, MalformedJsonChangesNothing) {
  Record r;
  EXPECT_FALSE(decodeInto(r, R"({"id":7,"email":})"));
  // Only the closing brace is missing, after two complete members, and still neither is stored.
  EXPECT_FALSE(decodeInto(r, R"({"id":7,"email":"x")"));
  EXPECT_EQ(r.id, 42);
  EXPECT_EQ(r.email, "keep@x");
}

TEST(JsonDecode, TopLevelMustBeAnObjectOrNull) {
  for (const std::string bad : {"[]", "\"x\"", "5", "true"}) {
    Record r;
    auto st = decodeInto(r, bad);
    ASSERT_FALSE(st.has_value()) << bad;
    // Only the prefix is checked because the kind of value named after it differs from case to
    // case.
    EXPECT_TRUE(st.error().text().starts_with("json: cannot unmarshal")) << st.error().text();
  }
  Record r;
  // A top-level null succeeds and changes nothing, the same as null for a nested object.
  EXPECT_TRUE(decodeInto(r, " null "));
  EXPECT_EQ(r.id, 42);
  EXPECT_FALSE(decodeInto(r, ""));
}

TEST(JsonDecode, OnlyTheFirstValueIsRead) {
  Record r;
  EXPECT_TRUE(decodeInto(r, R"({"id":1} {"id":2} garbage ]]])"));
  EXPECT_EQ(r.id, 1);
}

TEST(JsonDecode, OptionalIntegerBehavesLikeAPointer) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> preset;
    std::optional<std::int64_t> want;
    bool ok;
  };
  // Only null empties the optional, as the preset 4 shows. Every other value given for the key
  // makes it exist before conversion is tried, so a failed conversion leaves 0 in a new one and
  // the old number in a preset one.
  const Case cases[] = {
      {R"({})", std::nullopt, std::nullopt, true},
      {R"({"frame":null})", 4, std::nullopt, true},
      {R"({"frame":12})", std::nullopt, 12, true},
      {R"({"FRAME":-3})", std::nullopt, -3, true},
      // Present but unusable: it exists, holding zero (or what it held before).
      {R"({"frame":1.5})", std::nullopt, 0, false},
      {R"({"frame":1e3})", std::nullopt, 0, false},
      {R"({"frame":"7"})", std::nullopt, 0, false},
      {R"({"frame":[7]})", std::nullopt, 0, false},
      {R"({"frame":{"a":1}})", std::nullopt, 0, false},
      {R"({"frame":true})", 9, 9, false},
      {R"({"frame":99999999999999999999})", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    std::optional<std::int64_t> frame = c.preset;
    auto st = json::decode(c.text, [&](json::Fields& f) { f.field("frame", frame); });
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    EXPECT_EQ(frame, c.want) << c.text;
  }
}

TEST(JsonDecode, RawValuesAndLists) {
  Record r;
  // Longer than the two-element array in the text, so both the kept element and the cut tail can
  // be seen.
  r.roles = {"old0", "old1", "old2"};
  const std::string text =
      R"({"extra": { "b" : [1.50] } ,"events":[ {"frame":1} ,null, "x\u00e9",2e0],)"
      R"("hist":[[12,0.5,3],[],null,[-2.5]],"roles":["a",null]})";
  ASSERT_TRUE(decodeInto(r, text));
  ASSERT_TRUE(r.extra.has_value());
  // The spaces inside the braces are kept, while the ones around the value are not part of it.
  EXPECT_EQ(r.extra->raw, R"({ "b" : [1.50] })");
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0].raw, R"({"frame":1})");
  EXPECT_EQ(r.events[1].kind, json::Node::Kind::Null);
  EXPECT_EQ(r.events[2].raw, R"("x\u00e9")");
  EXPECT_EQ(r.events[3].raw, "2e0");
  const std::vector<std::vector<double>> hist{{12, 0.5, 3}, {}, {}, {-2.5}};
  EXPECT_EQ(r.hist, hist);
  // A null element keeps what was at its index; the list is cut to the array's length.
  EXPECT_EQ(r.roles, (std::vector<std::string>{"a", "old1"}));
  // An empty array empties the list, unlike an absent key, which would leave it as it was.
  ASSERT_TRUE(decodeInto(r, R"({"roles":[]})"));
  EXPECT_TRUE(r.roles.empty());
}

TEST(JsonDecode, RawTextFields) {
  std::vector<json::Raw> events{json::Raw{"old"}};
  std::optional<json::Raw> schema;
  ASSERT_TRUE(json::decode(R"({"schema":null,"events":[ {"frame": 1.50} ,null,"\u003c"]})",
                           [&](json::Fields& f) {
                             f.field("events", events);
                             f.field("schema", schema);
                           }));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, R"({"frame": 1.50})");
  EXPECT_EQ(events[1].text, "null");
  EXPECT_EQ(events[2].text, R"("\u003c")");
  ASSERT_TRUE(schema.has_value());
  // A null value is kept as its text, so an empty optional is left for the case where the key is
  // absent.
  EXPECT_EQ(schema->text, "null");
  // Raw text goes back out unchanged.
  EXPECT_EQ(written(json::Array(events.begin(), events.end())),
            R"([{"frame": 1.50},null,"\u003c"])");
  EXPECT_FALSE(
      json::decode(R"({"events":{}})", [&](json::Fields& f) { f.field("events", events); }));
}

// ----- reading in place -----

TEST(JsonDocument, CursorsWalkTheParseInPlace) {
  // The document reads the text it was given: raw views point into it.
  const std::string text =
      R"({"demo":"d", "hist":[[12, 0.5,3],[],null,[-0]],"events":[ {"frame" :1}, "x\u00e9",[]]} trailing)";
  // The document does not copy the text, so text must outlive doc and the cursors taken from it.
  auto doc = json::Document::parseFirst(text);
  ASSERT_TRUE(doc) << doc.error().text();
  const json::Cursor root = doc->root();
  EXPECT_EQ(root.kind(), json::Node::Kind::Object);
  EXPECT_EQ(root.size(), 3u);
  // Comparing addresses, not contents, proves that the view ends inside text itself.
  EXPECT_EQ(root.raw().data() + root.raw().size(), text.data() + text.find(" trailing"));

  std::vector<std::string> keys, values;
  std::string scratch;
  json::Cursor member = root.first();
  // In an object, first() stands on a member, value() moves to its value, and next() on that value
  // reaches the following member. The loop is bounded by size(), not by a test on the cursor.
  for (std::size_t i = 0; i < root.size(); ++i, member = member.value().next()) {
    // The key is copied into the vector at once, so reusing scratch for the next member cannot
    // change it.
    keys.emplace_back(member.key(scratch));
    values.emplace_back(member.value().raw());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"demo", "hist", "events"}));
  EXPECT_EQ(values[1], "[[12, 0.5,3],[],null,[-0]]");

  // first() is the "demo" member; next() from its value gives the "hist" member, and value() then
  // gives the array.
  const json::Cursor hist = root.first().value().next().value();
  ASSERT_EQ(hist.size(), 4u);
  // In an array, first() and next() go straight from item to item, with no value() step between
  // them.
  json::Cursor row = hist.first();
  EXPECT_EQ(row.raw(), "[12, 0.5,3]");
  EXPECT_EQ(row.first().int64(), 12);
  EXPECT_EQ(row.first().next().float64(), 0.5);
  // 0.5 is a number but not an integer, so the result is empty rather than truncated to 0.
  EXPECT_EQ(row.first().next().int64(), std::nullopt);
  row = row.next();
  EXPECT_EQ(row.size(), 0u);
  row = row.next();
  EXPECT_EQ(row.kind(), json::Node::Kind::Null);
  row = row.next();
  EXPECT_EQ(row.first().int64(), 0);

  // Calling next() on the hist array skips its whole content and lands on the member after it.
  const json::Cursor events = hist.next().value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.first().raw(), R"({"frame" :1})");
  // The text is a raw literal, so the parser receives the escape and decodes it to the two UTF-8
  // bytes of é.
  EXPECT_EQ(events.first().next().string(), "x\xc3\xa9");
  EXPECT_EQ(events.first().next().next().raw(), "[]");
  // A cursor builds a node only when asked.
  EXPECT_EQ(events.first().node().members.at(0).value.raw, "1");
}

TEST(JsonDocument, NumbersAtTheEdgesOfTheirRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> integer;
    std::optional<double> real;
  };
  // 9223372036854775808 is 2^63: one too many for int64 but exact as a double. 1e400 has neither
  // form, while 1e-400 underflows to 0.0 and is still a number. The quoted "1" is a string and is
  // not converted.
  const Case cases[] = {
      {"9223372036854775807", INT64_MAX, 9223372036854775808.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"9007199254740993", 9007199254740993, 9007199254740992.0},
      {"-0", 0, -0.0},
      {"1e2", std::nullopt, 100.0},
      {"2.0", std::nullopt, 2.0},
      {"1e400", std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, 0.0},
      {"\"1\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = json::Document::parseFirst(c.text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().int64(), c.integer);
    EXPECT_EQ(doc->root().float64(), c.real);
  }
}

TEST(JsonDocument, CursorFieldsSeeEveryValueAndCanRefuseIt) {
  const std::string text = R"({"Rows":[1,2],"rows":null,"other":{"frame":7},"bad":"x"})";
  auto doc = json::Document::parseFirst(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> seen;
  std::optional<json::Cursor> other;
  auto st = doc->decode([&](json::Fields& f) {
    // Matched like any field: exactly, then ignoring case, each occurrence in order.
    f.field("rows", [&](const json::Cursor& c) -> lib::Status {
      // The callback also runs for null, which a plain scalar field would ignore, and once for
      // each occurrence of the key.
      seen.emplace_back(c.raw());
      return {};
    });
    f.field("other", [&](const json::Cursor& c) -> lib::Status {
      // Only the cursor is copied, not the value it points at, so it depends on doc staying alive.
      other = c;
      return {};
    });
    f.field("bad", [](const json::Cursor& c) -> lib::Status {
      if (c.kind() != json::Node::Kind::Number) return lib::fail("bad: not a number");
      return {};
    });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bad: not a number");
  EXPECT_EQ(seen, (std::vector<std::string>{"[1,2]", "null"}));
  // A kept cursor decodes later, in place, while the document lives.
  ASSERT_TRUE(other.has_value());
  std::optional<std::int64_t> frame;
  // Folding works in this direction too: the field is declared in capitals and the key in the text
  // is lower case.
  ASSERT_TRUE(json::decode(*other, [&](json::Fields& f) { f.field("FRAME", frame); }));
  EXPECT_EQ(frame, 7);
  EXPECT_FALSE(json::decode(doc->root().first().value(), [](json::Fields&) {}));

  EXPECT_FALSE(json::Document::parseFirst(""));
  EXPECT_FALSE(json::Document::parseFirst("[1,"));
  EXPECT_FALSE(json::Document::parseFirst("\"\xff\""));
}

}  // namespace
