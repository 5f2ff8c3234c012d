#include "site/recordings/plot.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace site::recordings {
namespace {

TEST(Ticks, RoundNumbersCoveringTheRange) {
  struct Case {
    double lo, hi;
    std::vector<double> want;
  };
  const Case cases[] = {
      {0, 9.3, {0, 2, 4, 6, 8, 10}},      {-0.7, 0.35, {-1, -0.5, 0, 0.5}},
      {3, 3, {2.6, 2.8, 3.0, 3.2, 3.4}},  // a flat series gets room around it
      {0, 0, {-1, -0.5, 0, 0.5, 1}},      {0, 1e6, {0, 2e5, 4e5, 6e5, 8e5, 1e6}},
      {12, 17, {12, 13, 14, 15, 16, 17}},
  };
  for (const auto& c : cases) {
    auto got = niceTicks(c.lo, c.hi, 5);
    ASSERT_EQ(got.size(), c.want.size()) << c.lo << ".." << c.hi;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.lo << ".." << c.hi << " #" << i;
  }
  // A fixed axis keeps its ends: only the ticks inside.
  auto inner = innerTicks(3, 1003, 6);
  ASSERT_FALSE(inner.empty());
  EXPECT_EQ(inner.front(), 200);
  EXPECT_EQ(inner.back(), 1000);
  EXPECT_TRUE(niceTicks(1, 0, 5).empty());
}

TEST(Ticks, LabelsWithTheDecimalsTheStepNeeds) {
  struct Case {
    double v, step;
    const char* want;
  };
  const Case cases[] = {
      {0.2, 0.2, "0.2"},    {15, 5, "15"},
      {-1.5, 0.5, "-1.5"},  {0.30000000000000004, 0.1, "0.3"},
      {1e-17, 0.1, "0"},    {2e12, 1e12, "2e+12"},
      {0.05, 0.05, "0.05"}, {250000, 50000, "250000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tickLabel(c.v, c.step), c.want) << c.v;
}

// The y coordinates a path's points were drawn at.
std::vector<double> pathYs(const std::string& d) {
  std::vector<double> ys;
  std::regex pt("[ML]([-0-9.]+),([-0-9.]+)");
  for (auto it = std::sregex_iterator(d.begin(), d.end(), pt); it != std::sregex_iterator(); ++it)
    ys.push_back(std::stod((*it)[2].str()));
  return ys;
}

TEST(Chart, DrawsTheSpikeAndSaysWhatItShows) {
  MinMax mm(0, 9999, kPlotColumns);
  for (int i = 0; i < 10000; ++i)
    mm.add(i, i == 4321 ? 100 : 1);
  ChartInput in{.name = "speed <m/s>",
                .colour = "#56B4E9",
                .x0 = 0,
                .x1 = 9999,
                .series = &mm,
                .min = 1,
                .max = 100};
  std::vector<Marker> markers = {{.x = 50, .count = 3, .text = "frame 50: {\"t\":\"<go>\"}"}};
  std::string out;
  appendChart(out, in, markersSvg(markers, 0, 9999), 4);

  EXPECT_NE(out.find("<title id=\"c4t\">speed &lt;m/s&gt; against frame</title>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<figcaption id=\"c4s\">speed &lt;m/s&gt;: 10000 points, min 1, max 100, "
                     "frames 0 to 9999</figcaption>"),
            std::string::npos);
  EXPECT_NE(out.find("aria-labelledby=\"c4t\" aria-describedby=\"c4s\""), std::string::npos);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("class=\"line\"[^>]*d=\"([^\"]*)\"")));
  auto ys = pathYs(m[1].str());
  ASSERT_FALSE(ys.empty());
  // The y axis runs 0..100 over the plot's height from y=16 down: the spike is at its top, and
  // it is the only point there.
  EXPECT_EQ(*std::min_element(ys.begin(), ys.end()), 16);
  EXPECT_EQ(std::count(ys.begin(), ys.end(), 16.0), 1);
  // At most two points a column keep the page small.
  EXPECT_LE(ys.size(), 2 * kPlotColumns);

  // The marker is reachable by keyboard and names its event (and the others at its place).
  EXPECT_NE(out.find("<g class=\"ev\" tabindex=\"0\" role=\"img\"><title>frame 50: "
                     "{&#34;t&#34;:&#34;&lt;go&gt;&#34;} (and 2 more events here)</title>"),
            std::string::npos)
      << out;
  // Round ticks on both axes.
  EXPECT_NE(out.find(">100</text>"), std::string::npos);
  EXPECT_NE(out.find(">8000</text>"), std::string::npos);
}

TEST(Chart, AnEmptySeriesStillHasItsTitleAndSummary) {
  MinMax mm(0, 0, kPlotColumns);
  ChartInput in{.name = "x", .colour = "#000", .series = &mm};
  std::string out;
  appendChart(out, in, "", 0);
  EXPECT_NE(out.find("<figcaption id=\"c0s\">x: 0 points</figcaption>"), std::string::npos) << out;
}

}  // namespace
}  // namespace site::recordings
