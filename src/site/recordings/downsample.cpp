// Min/max buckets for a chart's pixel columns. Pure; any thread.
#include "site/recordings/downsample.hpp"

#include <cmath>

namespace site::recordings {

MinMax::MinMax(double x0, double x1, std::size_t columns)
    : x0_(x0), x1_(x1), buckets_(columns == 0 ? 1 : columns) {}

std::size_t MinMax::columnOf(double x) const {
  if (!(x1_ > x0_)) return 0;
  double pos = (x - x0_) / (x1_ - x0_) * static_cast<double>(buckets_.size());
  if (pos <= 0) return 0;
  auto col = static_cast<std::size_t>(pos);
  return col >= buckets_.size() ? buckets_.size() - 1 : col;
}

void MinMax::add(double x, double y) {
  if (std::isnan(y) || std::isnan(x) || x < x0_ || x > x1_) return;
  Bucket& b = buckets_[columnOf(x)];
  ++points_;
  if (b.count++ == 0) {
    b.min = b.max = y;
    return;
  }
  if (y < b.min) {
    b.min = y;
    b.minFirst = false;  // the new minimum comes after whatever maximum there is
  } else if (y > b.max) {
    b.max = y;
    b.minFirst = true;
  }
}

}  // namespace site::recordings
