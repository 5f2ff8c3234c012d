/*
 * Decodes JSON text into ordinary C++ variables and compares the members, the success flag and the
 * exact error text. Most tests go through decodeInto, which hands json::decode a callback; the
 * callback binds key names to the members of a Record, and the decoder then fills those members.
 * Record starts with recognisable values, so a test can tell a member the decoder left alone from
 * one it set or cleared. Other tests bind local variables directly, or parse a json::Document and
 * read values through cursors into it. Each test builds its own records and documents, so no state
 * passes between them.
 */
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace json = lib::json;

namespace {

struct Profile {
  std::string name;
  std::int64_t age = 0;
};

// One member for each kind of target under test. The starting values act as markers: if id is
// still 42 after a decode, nothing was written to it, which a start of 0 could not show.
struct Record {
  std::string email = "keep@x";
  std::int64_t id = 42;
  std::int32_t small = 7;
  std::uint32_t count = 9;
  double score = 1.5;
  bool admin = true;
  std::vector<std::string> roles{"r"};
  // Empty means the key was absent or null, so a 0 given in the text stays distinguishable.
  std::optional<std::int64_t> frame;
  std::optional<json::Node> extra;
  std::vector<json::Node> events;
  std::vector<std::vector<double>> hist;
  Profile profile;
  std::string kind;

  // The fields are bound to the members themselves, so the Record has to stay alive and in place
  // until decoding ends.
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
    f.object("profile", [this](json::Fields& p) {
      p.field("name", profile.name);
      p.field("age", profile.age);
    });
    f.field("kind", kind);
  }
};

// Decodes on top of whatever r already holds. Tests that call it twice on one record therefore
// start the second decode from the results of the first.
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
  // This is not a raw literal, so the C++ compiler turns the escapes into characters and the
  // decoder sees UTF-8 keys. The first two fold to "kind" and "score". The third is just an
  // unknown key, so decoding succeeds and email keeps its default.
  ASSERT_TRUE(decodeInto(k, "{\"\u212Aind\":\"kelvin\",\"\u017Fcore\":2.5,\"\u00E9mail\":\"x\"}"));
  EXPECT_EQ(k.kind, "kelvin");
  EXPECT_EQ(k.score, 2.5);
  EXPECT_EQ(k.email, "keep@x");

  // An exact match wins over a field that only matches ignoring case.
  std::string lower, upper;
  // "name" is bound first, so a decoder that took the first case-insensitive match would fill
  // lower instead of upper.
  ASSERT_TRUE(json::decode(R"({"Name":"exact"})", [&](json::Fields& f) {
    f.field("name", lower);
    f.field("Name", upper);
  }));
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "");
}

TEST(JsonDecode, LaterDuplicatesWinAndUnknownKeysAreIgnored) {
  Record r;
  ASSERT_TRUE(decodeInto(r, R"({"email":"a","zzz":{"deep":[1,{"x":null}]},"EMAIL":"b"})"));
  EXPECT_EQ(r.email, "b");
  // Position in the text decides, not the quality of the match: here the exact "email" comes last
  // and wins, while above the folded "EMAIL" came last and won.
  ASSERT_TRUE(decodeInto(r, R"({"EMAIL":"b","email":"a","id":1,"id":2})"));
  EXPECT_EQ(r.email, "a");
  EXPECT_EQ(r.id, 2);
}

TEST(JsonDecode, NullLeavesScalarsButClearsListsAndOptionals) {
  Record r;
  // Both are filled beforehand, since clearing an already empty member would prove nothing.
  r.frame = 3;
  r.hist = {{1}};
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
  // An optional Node differs from an optional integer: null is itself a value, so the optional
  // holds a Null node, and an empty one is left to mean that the key was absent.
  ASSERT_TRUE(r.extra.has_value());
  EXPECT_EQ(r.extra->kind, json::Node::Kind::Null);
  EXPECT_EQ(r.extra->raw, "null");
}

TEST(JsonDecode, TypeAndRangeErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The type named in an error is that of the level that failed: "a" for roles clashes with
  // []string, but the 1 inside [1] clashes with string. Integer targets need an integer literal,
  // so 1.0 and 1e2 fail although their values are whole. Overflow to infinity is an error, while
  // underflow to zero is accepted. In the last case the bytes before \xff are {"email":" which
  // take offsets 0 to 9, hence offset 10.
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
    Record r;
    auto st = decodeInto(r, c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(st.has_value()) << c.text << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.text;
      EXPECT_EQ(st.error().text(), c.error) << c.text;
    }
  }
}

TEST(JsonDecode, NumbersLandExactly) {
  Record r;
  // The magnitude of this id is one more than the largest int64, so parsing it as a positive int64
  // and then negating would overflow.
  ASSERT_TRUE(decodeInto(r, R"({"id":-9223372036854775808,"score":1e-400,"count":0,"small":-5})"));
  EXPECT_EQ(r.id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.score, 0.0);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.small, -5);
  ASSERT_TRUE(decodeInto(r, R"({"score":-1e-400})"));
  // -0.0 == 0.0 is true, so only the sign bit shows that the minus survived underflow.
  EXPECT_TRUE(std::signbit(r.score));
  ASSERT_TRUE(decodeInto(r, R"({"score":0.1})"));
  EXPECT_EQ(r.score, 0.1);
}

TEST(JsonDecode, TypeErrorStillAssignsTheOtherMembers) {
  Record r;
  // Decoding continues after a type mismatch: id and small are stored although email failed before
  // them, and the later mismatch on admin does not replace the first error.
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
  // The valid "id":7 comes before the syntax error, so an id still at 42 shows that no member is
  // assigned until the syntax of the whole value has been checked.
  EXPECT_FALSE(decodeInto(r, R"({"id":7,"email":})"));
  EXPECT_FALSE(decodeInto(r, R"({"id":7,"email":"x")"));
  EXPECT_EQ(r.id, 42);
  EXPECT_EQ(r.email, "keep@x");
}

TEST(JsonDecode, TopLevelMustBeAnObjectOrNull) {
  for (const std::string bad : {"[]", "\"x\"", "5", "true"}) {
    Record r;
    auto st = decodeInto(r, bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().text().starts_with("json: cannot unmarshal")) << st.error().text();
  }
  Record r;
  EXPECT_TRUE(decodeInto(r, " null "));
  EXPECT_EQ(r.id, 42);
  EXPECT_FALSE(decodeInto(r, ""));
}

TEST(JsonDecode, OnlyTheFirstValueIsRead) {
  Record r;
  // The rest of the text is neither decoded, which would make id 2, nor checked for syntax.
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
  // An unusable value still brings the optional into existence: 1.5 turns an empty one into 0, and
  // true leaves a preset 9 as 9, with the decode failing in both cases. The 20-digit number does
  // not fit int64 and gives 0 rather than a clamped maximum.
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
    // Comparing the optionals themselves keeps empty and 0 apart.
    EXPECT_EQ(frame, c.want) << c.text;
  }
}

TEST(JsonDecode, RawValuesAndLists) {
  Record r;
  r.roles = {"old0", "old1", "old2"};
  const std::string text =
      R"({"extra": { "b" : [1.50] } ,"events":[ {"frame":1} ,null, "x\u00e9",2e0],)"
      R"("hist":[[12,0.5,3],[],null,[-2.5]],"roles":["a",null]})";
  ASSERT_TRUE(decodeInto(r, text));
  ASSERT_TRUE(r.extra.has_value());
  EXPECT_EQ(r.extra->raw, R"({ "b" : [1.50] })");
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0].raw, R"({"frame":1})");
  EXPECT_EQ(r.events[1].kind, json::Node::Kind::Null);
  EXPECT_EQ(r.events[2].raw, R"("x\u00e9")");
  EXPECT_EQ(r.events[3].raw, "2e0");
  // A null row becomes an empty list, the same result as [].
  const std::vector<std::vector<double>> hist{{12, 0.5, 3}, {}, {}, {-2.5}};
  EXPECT_EQ(r.hist, hist);
  // A null element keeps what was at its index; the list is cut to the array's length.
  EXPECT_EQ(r.roles, (std::vector<std::string>{"a", "old1"}));
  ASSERT_TRUE(decodeInto(r, R"({"roles":[]})"));
  EXPECT_TRUE(r.roles.empty());
}

TEST(JsonDecode, RawTextFields) {
  // The preset entry must be gone afterwards, since the array replaces what the list held.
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
  EXPECT_EQ(schema->text, "null");
  // Raw text goes back out unchanged.
  EXPECT_EQ(json::write(json::Array(events.begin(), events.end())).value(),
            R"([{"frame": 1.50},null,"\u003c"])");
  EXPECT_FALSE(
      json::decode(R"({"events":{}})", [&](json::Fields& f) { f.field("events", events); }));
}

TEST(JsonDocument, NumbersAtTheEdgesOfTheirRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> integer;
    std::optional<double> real;
  };
  // Integers and doubles have different limits. INT64_MAX has no exact double and rounds up to
  // 9223372036854775808. 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to
  // the even one, ending in 992. Values written with a fraction or exponent give no integer, even
  // 2.0.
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
    // This comparison cannot tell -0.0 from 0.0, so the "-0" case does not check the sign.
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
      seen.emplace_back(c.raw());
      return {};
    });
    f.field("other", [&](const json::Cursor& c) -> lib::Status {
      // The copy outlives the callback and is still usable below because doc and text are both
      // alive.
      other = c;
      return {};
    });
    f.field("bad", [](const json::Cursor& c) -> lib::Status {
      // The error returned here becomes the result of the whole decode, with its text unchanged.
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
  ASSERT_TRUE(json::decode(*other, [&](json::Fields& f) { f.field("FRAME", frame); }));
  EXPECT_EQ(frame, 7);
  // The first member's value is the array [1,2]; decoding it as an object fails even though no
  // field is bound.
  EXPECT_FALSE(json::decode(doc->root().first().value(), [](json::Fields&) {}));

  EXPECT_FALSE(json::Document::parseFirst(""));
  EXPECT_FALSE(json::Document::parseFirst("[1,"));
  EXPECT_FALSE(json::Document::parseFirst("\"\xff\""));
}

}  // namespace
