#pragma once

// Downsampling a series for a chart: the x range cut into one bucket per pixel column, each
// keeping the smallest and largest value that fell into it (and which came first), so a line
// drawn through them shows every spike however many points share a column. Pure; any thread.

#include <cstddef>
#include <vector>

namespace site::recordings {

struct Bucket {
  std::size_t count = 0;  // 0: nothing fell here
  double min = 0;
  double max = 0;
  bool minFirst = true;  // the minimum came before the maximum
};

class MinMax {
 public:
  // Buckets of equal width over [x0, x1]; x1 falls into the last one. With x0 == x1 every point
  // falls into the first.
  MinMax(double x0, double x1, std::size_t columns);

  std::size_t columnOf(double x) const;
  // Points outside [x0, x1] and NaN values are not counted.
  void add(double x, double y);

  const std::vector<Bucket>& buckets() const { return buckets_; }
  std::size_t points() const { return points_; }

 private:
  double x0_, x1_;
  std::vector<Bucket> buckets_;
  std::size_t points_ = 0;
};

}  // namespace site::recordings
