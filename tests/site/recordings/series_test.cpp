/*
 * Runs the recordings code that needs no database over literal inputs: frame JSON into numbers,
 * schema JSON into column names, frames into plotted columns, events into grouped markers, and
 * JSON into indented text. The table-driven tests walk a list of cases. The others fill one object
 * and then query it, so their expected numbers follow from the add calls above them.
 */
#include "site/recordings/series.hpp"

#include <gtest/gtest.h>

#include "site/recordings/pretty.hpp"
#include "site/recordings/values.hpp"

namespace site::recordings {
namespace {

TEST(Values, StoredFrameData) {
  struct Case {
    const char* data;
    bool ok;
    const char* text;
    std::vector<double> numbers;
  };
  const Case cases[] = {
      {R"({"v":[0.5,3]})", true, "0.5,3", {0.5, 3}},
      {R"({"v":[]})", true, "", {}},
      {R"({"v":[1e+21,-0,12]})", true, "1e+21,-0,12", {1e21, -0.0, 12}},
      {R"({ "v" : [1, 2.25] })", true, "1,2.25", {1, 2.25}},  // not the writer's form
      {R"({"x":[1]})", false, "", {}},
      {R"({"v":["1"]})", false, "", {}},
      {R"({"v":1})", false, "", {}},
      {"[1,2]", false, "", {}},
  };
  for (const auto& c : cases) {
    std::string text;
    std::vector<double> numbers;
    // Both readers must accept and refuse the same inputs. After a refusal the outputs are not
    // looked at.
    EXPECT_EQ(valuesText(c.data, text), c.ok) << c.data;
    EXPECT_EQ(parseValues(c.data, numbers), c.ok) << c.data;
    if (!c.ok) continue;
    EXPECT_EQ(text, c.text) << c.data;
    // Here -0.0 equals 0.0, so only the text comparison above shows that the minus sign is kept.
    EXPECT_EQ(numbers, c.numbers) << c.data;
  }
}

// Positions left without a usable name become "value N", counted from 1. With three columns,
// ["Frame","x"] loses its first name whatever its case, x moves to the front, and "value 2" and
// "value 3" fill the rest.
TEST(Series, ColumnNamesFromTheSchema) {
  using Names = std::vector<std::string>;
  struct Case {
    std::optional<std::string> schema;
    std::size_t columns;
    Names want;
  };
  const Case cases[] = {
      {std::nullopt, 2, {"value 1", "value 2"}},
      {R"({"columns":["x","y"]})", 2, {"x", "y"}},
      {R"({"columns":["frame","x","y"]})", 2, {"x", "y"}},  // the frame's own name dropped
      {R"({"names":["a"]})", 3, {"a", "value 2", "value 3"}},
      {R"({"names":["a","b","c","d"]})", 2, {"a", "b"}},
      {R"({"columns":["Frame","x"]})", 3, {"x", "value 2", "value 3"}},
      {R"({"columns":[1,2]})", 2, {"value 1", "value 2"}},  // not names
      {R"({"columns":["", "b"]})", 2, {"value 1", "b"}},
      {R"(["x","y"])", 2, {"value 1", "value 2"}},
      {"null", 1, {"value 1"}},
      {"\"columns\"", 1, {"value 1"}},
      {"not json", 1, {"value 1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(columnNames(c.schema, c.columns), c.want) << c.schema.value_or("(none)");
}

TEST(Series, RowsOfUnevenWidth) {
  Series s(2);
  s.addFrame(10, R"({"v":[1]})");
  s.addFrame(5, R"({"v":[2,20,200]})");
  s.addFrame(7, R"({"v":"bad"})");  // skipped
  s.addFrame(20, R"({"v":[]})");
  // The widths 1, 3 and 0 make three rows and three columns, while kept stays at the 2 given to
  // the constructor.
  EXPECT_EQ(s.rows(), 3u);
  EXPECT_EQ(s.columns(), 3u);
  EXPECT_EQ(s.kept(), 2u);
  // The bounds are the smallest and largest frame numbers, not the first and last added: 10 came
  // before 5.
  EXPECT_EQ(s.x0(), 5);
  EXPECT_EQ(s.x1(), 20);
  double min = -1, max = -1;
  MinMax first = s.downsample(0, 3, min, max);
  EXPECT_EQ(first.points(), 2u);
  EXPECT_EQ(min, 1);
  EXPECT_EQ(max, 2);
  // The second column starts at the second row: nothing before it, nothing in the short rows.
  MinMax second = s.downsample(1, 3, min, max);
  EXPECT_EQ(second.points(), 1u);
  EXPECT_EQ(min, 20);
  EXPECT_EQ(max, 20);
}

TEST(Series, MarkersGroupEventsAlongTheFrames) {
  MarkerGroups g(0, 100, 4);
  g.add(10, R"({"frame":10,"t":"a"})");
  g.add(12, R"({"frame":12})");
  g.add(std::nullopt, R"("no frame")");
  g.add(150, R"({"frame":150})");  // past the last frame
  g.add(90, std::string(200, 'x'));
  auto m = g.markers();
  // Frames 10 and 12 share a group, which takes its position and text from the first of them. The
  // event without a frame and the one at 150 leave no marker.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].x, 10);
  EXPECT_EQ(m[0].count, 2u);
  EXPECT_EQ(m[0].text, R"(frame 10: {"frame":10,"t":"a"})");
  EXPECT_EQ(m[1].text, "frame 90: " + std::string(80, 'x') + "…");
}

TEST(Pretty, LaysJsonOutAndKeepsScalarsAsWritten) {
  EXPECT_EQ(prettyJSON(R"({"a":[1.50,{"b":null}],"c":"x\u0041","d":{},"e":[]})", 1000),
            "{\n  \"a\": [\n    1.50,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": "
            "\"x\\u0041\",\n  \"d\": {},\n  \"e\": []\n}");
  EXPECT_EQ(prettyJSON("  true ", 100), "true");
  EXPECT_EQ(prettyJSON("{not json", 100), "{not json");
  // The limit counts laid-out text, not input: bracket, newline, two spaces, quote and seven
  // letters make 12, and the ellipsis comes on top.
  std::string cut = prettyJSON(R"(["aaaaaaaaaa","bbbbbbbbbb"])", 12);
  EXPECT_EQ(cut, "[\n  \"aaaaaaa…");
}

}  // namespace
}  // namespace site::recordings
