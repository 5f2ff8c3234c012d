/*
 * Feeds points to MinMax, which divides a range of x into columns and keeps for each the count,
 * the extremes and which extreme came first. The first test runs small series through a fresh
 * MinMax, drops the empty columns with nonEmpty and compares the rest with buckets worked out by
 * hand. The second uses a long series to show that one outlier is neither lost nor spread to other
 * columns.
 */
#include "site/recordings/downsample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace site::recordings {
namespace {

// A bucket as written by hand: the column and what fell into it.
struct Want {
  std::size_t col;
  std::size_t count;
  double min, max;
  // Whether the minimum was added before the maximum. Columns whose values are all equal expect
  // true.
  bool minFirst;
};

// Keeps the column index with each bucket, since dropping the empty ones loses the position: three
// points in ten columns come out as columns 0, 5 and 9.
std::vector<Want> nonEmpty(const MinMax& mm) {
  std::vector<Want> out;
  for (std::size_t c = 0; c < mm.buckets().size(); ++c) {
    const Bucket& b = mm.buckets()[c];
    // A lone point is both minimum and maximum, so it has no order. It is reported as true
    // whatever the bucket holds.
    if (b.count > 0) out.push_back({c, b.count, b.min, b.max, b.count == 1 || b.minFirst});
  }
  return out;
}

TEST(MinMax, BucketsOfSmallSeries) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double x0, x1;
    std::size_t columns;
    std::vector<std::pair<double, double>> points;
    std::vector<Want> want;
  };
  const Case cases[] = {
      // 10 frames in 5 columns: x = 0,1 | 2,3 | 4,5 | 6,7 | 8,9. The spike shares its column
      // with a 0 that came after it.
      {"one spike",
       0,
       9,
       5,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 9}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}},
       {{0, 2, 0, 0, true},
        {1, 2, 0, 0, true},
        {2, 2, 0, 9, false},
        {3, 2, 0, 0, true},
        {4, 2, 0, 0, true}}},
      {"a dip among fives, the dip second",
       0,
       9,
       5,
       {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, -3}, {8, 5}, {9, 5}},
       {{0, 2, 5, 5, true},
        {1, 2, 5, 5, true},
        {2, 2, 5, 5, true},
        {3, 2, -3, 5, false},
        {4, 2, 5, 5, true}}},
      {"rising within a column: the minimum first",
       0,
       3,
       1,
       {{0, 1}, {1, 4}, {2, 2}, {3, 3}},
       {{0, 4, 1, 4, true}}},
      {"fewer points than columns; the last frame falls in the last column",
       0,
       10,
       10,
       {{0, 1}, {5, 2}, {10, 3}},
       {{0, 1, 1, 1, true}, {5, 1, 2, 2, true}, {9, 1, 3, 3, true}}},
      {"a single frame: all in the first column",
       7,
       7,
       4,
       {{7, 2}, {7, -1}, {7, 5}},
       {{0, 3, -1, 5, true}}},
      {"NaN values and frames outside the range are not counted",
       0,
       4,
       2,
       {{0, kNan}, {1, 1}, {-1, 100}, {5, 100}, {4, 2}},
       {{0, 1, 1, 1, true}, {1, 1, 2, 2, true}}},
  };
  for (const auto& c : cases) {
    MinMax mm(c.x0, c.x1, c.columns);
    // Points are added in the order listed, which decides minFirst: 9 then 0 in one column gives
    // false.
    for (auto [x, y] : c.points)
      mm.add(x, y);
    auto got = nonEmpty(mm);
    // Stops here on a different number of buckets, since the loop below indexes both lists with
    // the same i.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].col, c.want[i].col) << c.name << " #" << i;
      EXPECT_EQ(got[i].count, c.want[i].count) << c.name << " #" << i;
      EXPECT_EQ(got[i].min, c.want[i].min) << c.name << " #" << i;
      EXPECT_EQ(got[i].max, c.want[i].max) << c.name << " #" << i;
      EXPECT_EQ(got[i].minFirst, c.want[i].minFirst) << c.name << " #" << i;
    }
  }
}

// However many points share a column, a one-sample spike is its column's maximum.
TEST(MinMax, ASingleSpikeSurvivesAQuarterMillionPoints) {
  constexpr std::size_t kN = 260000;
  constexpr std::size_t kSpikeAt = 123457;
  // The range includes both ends, so it stops at kN - 1. Each column takes in about 260000 / 286,
  // or 909 points.
  MinMax mm(0, kN - 1, 286);
  for (std::size_t i = 0; i < kN; ++i) {
    double y = std::sin(static_cast<double>(i) / 500.0);
    mm.add(static_cast<double>(i), i == kSpikeAt ? 50.0 : y);
  }
  // Confirms that no point was dropped, including the last one, which lies exactly on the end of
  // the range.
  EXPECT_EQ(mm.points(), kN);
  // Asks MinMax for the column, so the test does not repeat its rounding.
  std::size_t col = mm.columnOf(kSpikeAt);
  EXPECT_EQ(mm.buckets()[col].max, 50.0);
  for (std::size_t c = 0; c < mm.buckets().size(); ++c) {
    if (c != col) {
      // A sine never exceeds 1, so a larger maximum here would mean the spike had reached a second
      // column.
      EXPECT_LE(mm.buckets()[c].max, 1.0) << c;
    }
  }
}

}  // namespace
}  // namespace site::recordings
