/*
 * Checks a JSON parser through two routes: one that builds a tree of nodes, and one that walks a
 * document with cursors. Short inputs pin the grammar, string decoding, nesting limit and error
 * prefix, and longer ones check that nested values keep their exact source text. A successful
 * parse yields both decoded fields, such as `string` and `members`, and `raw`, the untouched slice
 * of input. Each test builds its own input, so none depends on another having run.
 */
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json = lib::json;

namespace {

TEST(JsonParseFirst, ReadsOneValueAndLeavesTheRest) {
  struct Case {
    std::string text;
    // Counts whitespace before the value but not after it: five blanks plus `null` gives 9, while
    // `true false` gives 4.
    std::size_t consumed;
    std::string raw;
  };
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
    // ASSERT leaves the test on failure, which keeps the `n->raw` below from reading a missing
    // value.
    ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error().text();
    EXPECT_EQ(consumed, c.consumed) << c.text;
    EXPECT_EQ(n->raw, c.raw) << c.text;
  }
}

TEST(JsonParseFirst, RejectsMalformedInput) {
  // A number that has begun a fraction or exponent must finish it, so `1.` fails instead of
  // yielding 1 with a dot left over, unlike `01`, which yields 0. The last entries are strings
  // with ill-formed UTF-8: a stray byte, an encoded surrogate, an overlong form, a code point past
  // U+10FFFF and a truncated sequence, then a bad byte in a key.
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
    // EXPECT_FALSE doesn't stop the loop, so the error is read only when there is one.
    if (!n) {
      EXPECT_TRUE(n.error().text().starts_with("json: ")) << n.error().text();
    }
  }
}

TEST(JsonParse, WholeTextMustBeOneValue) {
  for (const std::string ok : {"{} ", " [1] \n", "\"x\"", "0", "-1.5E-2\t"}) {
    EXPECT_TRUE(json::parse(ok).has_value()) << ok;
  }
  // Several of these succeed with `parseFirst`, which stops after one value; here anything but
  // whitespace after it is an error. `01` is a 0 followed by a stray 1.
  for (const std::string bad : {"{}x", "1 2", "{}{}", "[1]]", "01", "null,", "\"a\" \"b\""}) {
    EXPECT_FALSE(json::parse(bad).has_value()) << bad;
  }
}

TEST(JsonParse, ValuesAndKinds) {
  auto n = json::parse(R"({"t":true,"f":false,"n":null,"i":-0,"e":1E+2,"s":"x","a":[],"o":{}})");
  ASSERT_TRUE(n.has_value()) << n.error().text();
  using K = json::Node::Kind;
  const std::pair<std::string, K> want[] = {{"t", K::Bool},   {"f", K::Bool},   {"n", K::Null},
                                            {"i", K::Number}, {"e", K::Number}, {"s", K::String},
                                            {"a", K::Array},  {"o", K::Object}};
  // The loop below indexes `members` by position, so the sizes must agree first; it also relies on
  // members keeping source order.
  ASSERT_EQ(n->members.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(n->members[i].key, want[i].first);
    EXPECT_EQ(n->members[i].value.kind, want[i].second) << want[i].first;
  }
  EXPECT_TRUE(n->members[0].value.boolean);
  EXPECT_FALSE(n->members[1].value.boolean);
  EXPECT_EQ(n->members[4].value.raw, "1E+2");
}

TEST(JsonParse, StringEscapesAndSurrogates) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A surrogate pair joins into one code point: d83d and de00 give 0x10000 + (0x3D << 10) + 0x200
  // = U+1F600. A half without its partner becomes U+FFFD, and whatever follows is still decoded by
  // itself, so in high, high, low only the first is replaced. The NUL case needs a counted string
  // because a plain literal would end at the zero.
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
    EXPECT_EQ(n->string, c.want) << c.text;
    // `raw` keeps the quotes and escapes that `string` has resolved.
    EXPECT_EQ(n->raw, c.text);
  }
}

TEST(JsonParse, NestingDepthIsCapped) {
  // Wraps the number 1 in `depth` containers: depth 2 gives `[[1]]` or `{"a":{"a":1}}`. Exactly
  // `kMaxDepth` must pass, so the scalar inside doesn't count as a level.
  const auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i)
      s += objects ? "{\"a\":" : "[";
    s += "1";
    for (int i = 0; i < depth; ++i)
      s += objects ? "}" : "]";
    return s;
  };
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
  // Declared outside the block so that it outlives `n`, which is destroyed at the closing brace.
  std::optional<json::Node> inner;
  {
    auto n = json::parseFirst(body);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(n->raw, "{ \"a\" : [ 1.50 , 1e2 , \"x\\u0041\" , -0 ] ,\n \"b\":{ } }");
    const auto& a = n->members.at(0).value;
    EXPECT_EQ(a.raw, "[ 1.50 , 1e2 , \"x\\u0041\" , -0 ]");
    ASSERT_EQ(a.items.size(), 4u);
    EXPECT_EQ(a.items[0].raw, "1.50");
    EXPECT_EQ(a.items[1].raw, "1e2");
    EXPECT_EQ(a.items[2].raw, "\"x\\u0041\"");
    EXPECT_EQ(a.items[2].string, "xA");
    EXPECT_EQ(a.items[3].raw, "-0");
    EXPECT_EQ(n->members.at(1).value.raw, "{ }");
    // Nested values share the parse's one copy of the text instead of holding their own.
    EXPECT_EQ(a.source, n->source);
    // These two bounds show that the child's text lies inside the parent's, not in a separate
    // buffer.
    EXPECT_GE(a.raw.data(), n->raw.data());
    EXPECT_LE(a.raw.data() + a.raw.size(), n->raw.data() + n->raw.size());
    inner = a;
  }
  // A node copied out stays valid after the rest of the tree is gone.
  EXPECT_EQ(inner->items[1].raw, "1e2");
  EXPECT_EQ(inner->raw, "[ 1.50 , 1e2 , \"x\\u0041\" , -0 ]");
}

TEST(JsonParse, DuplicateKeysAreKeptInSourceOrder) {
  // Keys are case-sensitive, and a repeated `k` neither replaces nor merges with the earlier one.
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
  // Size is tested before each append, so the body ends slightly above a million bytes.
  while (body.size() < 1'000'000) {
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
  // `rows` was incremented after the last append, so the final row carries `rows - 1`; index 5 is
  // its trailing object.
  EXPECT_EQ(hist.items.back().items.at(5).raw, "{\"frame\":" + std::to_string(rows - 1) + "}");
}

TEST(JsonDocument, CursorsWalkTheParseInPlace) {
  // The document reads the text it was given: raw views point into it.
  const std::string text =
      R"({"demo":"d", "hist":[[12, 0.5,3],[],null,[-0]],"events":[ {"frame" :1}, "x\u00e9",[]]} trailing)";
  auto doc = json::Document::parseFirst(text);
  ASSERT_TRUE(doc) << doc.error().text();
  const json::Cursor root = doc->root();
  EXPECT_EQ(root.kind(), json::Node::Kind::Object);
  EXPECT_EQ(root.size(), 3u);
  // Comparing addresses, not contents, proves the view ends inside `text` itself, which must
  // therefore outlive the cursors.
  EXPECT_EQ(root.raw().data() + root.raw().size(), text.data() + text.find(" trailing"));

  std::vector<std::string> keys, values;
  std::string scratch;
  json::Cursor member = root.first();
  // A member cursor sits on a key; `value()` steps to its value, and `next()` from there reaches
  // the following key. The count from `size()` ends the walk, so the cursor left after the last
  // member is never read.
  for (std::size_t i = 0; i < root.size(); ++i, member = member.value().next()) {
    keys.emplace_back(member.key(scratch));
    values.emplace_back(member.value().raw());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"demo", "hist", "events"}));
  EXPECT_EQ(values[1], "[[12, 0.5,3],[],null,[-0]]");

  // Starts on the key `demo`, skips its value to reach the key `hist`, then takes that array.
  const json::Cursor hist = root.first().value().next().value();
  ASSERT_EQ(hist.size(), 4u);
  json::Cursor row = hist.first();
  EXPECT_EQ(row.raw(), "[12, 0.5,3]");
  EXPECT_EQ(row.first().int64(), 12);
  EXPECT_EQ(row.first().next().float64(), 0.5);
  // A fractional number has no integer reading, so `int64` gives nullopt for 0.5, whereas the `-0`
  // further down reads as 0.
  EXPECT_EQ(row.first().next().int64(), std::nullopt);
  row = row.next();
  EXPECT_EQ(row.size(), 0u);
  row = row.next();
  EXPECT_EQ(row.kind(), json::Node::Kind::Null);
  row = row.next();
  EXPECT_EQ(row.first().int64(), 0);

  // `hist` is a member's value, so its `next()` lands on the key `events`, not on another array
  // element.
  const json::Cursor events = hist.next().value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.first().raw(), R"({"frame" :1})");
  EXPECT_EQ(events.first().next().string(), "x\xc3\xa9");
  EXPECT_EQ(events.first().next().next().raw(), "[]");
  // A cursor builds a node only when asked.
  EXPECT_EQ(events.first().node().members.at(0).value.raw, "1");
}

}  // namespace
