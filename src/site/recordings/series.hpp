#pragma once

// A recording's frame rows gathered for its charts: the frame of each row and its values column by
// column (as floats, which is all a chart can show), with the names the schema gives the
// columns, and the events grouped into markers along the same frame axis. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site/recordings/downsample.hpp"
#include "site/recordings/plot.hpp"

namespace site::recordings {

class Series {
 public:
  // Columns past maxColumns are counted but not kept.
  explicit Series(std::size_t maxColumns) : max_(maxColumns) {}

  // Room for this many rows, so that a large recording is not copied as it grows.
  void reserve(std::size_t rows);
  // A frame row's data as stored; data that holds no list of numbers is skipped.
  void addFrame(std::int64_t frame, std::string_view data);

  std::size_t rows() const { return frames_.size(); }
  std::size_t columns() const { return columns_; }  // the widest row's, kept or not
  std::size_t kept() const { return values_.size(); }
  std::size_t bytes() const;  // held by the frames and the kept columns
  double x0() const { return x0_; }
  double x1() const { return x1_; }
  // Column c in buckets across [x0, x1]; min and max of its values (0 when it has none).
  MinMax downsample(std::size_t c, std::size_t columns, double& min, double& max) const;

 private:
  std::size_t max_;
  std::size_t columns_ = 0;
  std::vector<double> frames_;
  std::vector<std::vector<float>> values_;  // per kept column, NaN where a row is shorter
  std::vector<double> scratch_;
  std::size_t reserve_ = 0;
  double x0_ = 0, x1_ = 0;
};

// The names of columns value columns: from a schema object's "columns" or "names" list of
// strings, whose first name is the frame's (and dropped) when it is "frame" or when the list is
// one longer than the columns; else "value 1", "value 2", ...
std::vector<std::string> columnNames(const std::optional<std::string>& schema, std::size_t columns);

// Events along [x0, x1] in groups of equal width; events without a frame or outside the range
// have no marker.
class MarkerGroups {
 public:
  MarkerGroups(double x0, double x1, std::size_t groups) : grid_(x0, x1, groups), x0_(x0), x1_(x1) {
    slots_.resize(groups == 0 ? 1 : groups);
  }
  void add(std::optional<std::int64_t> frame, std::string_view data);
  std::vector<Marker> markers() const;

 private:
  MinMax grid_;  // only for its columns
  double x0_, x1_;
  std::vector<Marker> slots_;
};

}  // namespace site::recordings
