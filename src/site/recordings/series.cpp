// A recording's frame rows gathered column by column for the charts, the column names from the
// schema, and the events grouped into markers. Pure; any thread.
#include "site/recordings/series.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "site/recordings/values.hpp"

namespace site::recordings {
namespace {

// Stands for "no value in this row", which 0 could not, being a valid reading. downsample skips
// it.
constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();
// How much of an event's text a marker shows.
constexpr std::size_t kMarkerText = 80;

}  // namespace

// Only a hint. The number of columns is not known yet, so the row count is remembered for addFrame
// to use when it creates one.
void Series::reserve(std::size_t rows) {
  frames_.reserve(rows);
  reserve_ = rows;
}

// Keeps each kept column exactly as long as frames_, so that an index means the same row in both.
// A row that does not parse is dropped before anything but the scratch buffer changes, and so does
// not widen the frame range.
void Series::addFrame(std::int64_t frame, std::string_view data) {
  scratch_.clear();
  if (!parseValues(data, scratch_)) return;
  auto x = static_cast<double>(frame);
  if (frames_.empty()) {
    x0_ = x1_ = x;
  } else {
    x0_ = std::min(x0_, x);
    x1_ = std::max(x1_, x);
  }
  std::size_t row = frames_.size();
  frames_.push_back(x);
  // Counts the widest row even beyond the limit on kept columns, so the page can tell how many are
  // not drawn.
  columns_ = std::max(columns_, scratch_.size());
  std::size_t keep = std::min(scratch_.size(), max_);
  while (values_.size() < keep) {
    values_.emplace_back(row, kMissing);  // a column that starts late is empty before
    values_.back().reserve(std::max(reserve_, row + 1));
  }
  // Short rows are padded with missing values. After rows of 2 and then 3 values, the third column
  // holds one missing value and one real one. Storing floats halves the memory at the cost of
  // precision.
  for (std::size_t c = 0; c < values_.size(); ++c)
    values_[c].push_back(c < scratch_.size() ? static_cast<float>(scratch_[c]) : kMissing);
}

std::size_t Series::bytes() const {
  // Counts capacity, the memory actually held, rather than the elements in use.
  std::size_t n = frames_.capacity() * sizeof(double);
  for (const auto& v : values_)
    n += v.capacity() * sizeof(float);
  return n;
}

// The range covers only values present; a column without any reports 0 for both, and its MinMax
// stays empty. An index beyond the kept columns throws, through at().
MinMax Series::downsample(std::size_t c, std::size_t columns, double& min, double& max) const {
  MinMax mm(x0_, x1_, columns);
  bool any = false;
  min = max = 0;
  const auto& vals = values_.at(c);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    double v = vals[i];
    if (std::isnan(v)) continue;
    // The flag lets the first value set both bounds; otherwise a column running from 5 to 9 would
    // report a minimum of 0.
    if (!any || v < min) min = v;
    if (!any || v > max) max = v;
    any = true;
    mm.add(frames_[i], v);
  }
  return mm;
}

// Returns exactly as many names as there are columns, whatever the schema holds; a missing or
// unusable one gives "value 1", "value 2" and so on.
std::vector<std::string> columnNames(const std::optional<std::string>& schema,
                                     std::size_t columns) {
  std::vector<std::string> names;
  if (schema) {
    auto node = lib::json::parse(*schema);
    if (node && node->kind == lib::json::Node::Kind::Object) {
      // "columns" is preferred; "names" counts only if the first gave nothing.
      for (const char* key : {"columns", "names"}) {
        for (const auto& m : node->members) {
          if (m.key != key || m.value.kind != lib::json::Node::Kind::Array) continue;
          std::vector<std::string> got;
          for (const auto& item : m.value.items) {
            if (item.kind != lib::json::Node::Kind::String) {
              // One item that is not a string rejects the whole list, since skipping it would
              // shift the later names onto the wrong columns.
              got.clear();
              break;
            }
            got.push_back(item.string);
          }
          if (!got.empty() && names.empty()) names = std::move(got);
        }
      }
    }
  }
  // Hist rows start with their frame; a list that names it too is one longer, or says so.
  if (!names.empty() &&
      (names.size() == columns + 1 || lib::text::asciiEqualFold(names.front(), "frame"))) {
    // With 3 columns, a list of 4 loses its first name. A list starting with "Frame" loses it at
    // any length, and a column left without a name is filled in below.
    names.erase(names.begin());
  }
  for (std::size_t i = 0; i < columns; ++i) {
    if (i >= names.size()) {
      names.push_back("value " + std::to_string(i + 1));
    } else if (names[i].empty()) {
      names[i] = "value " + std::to_string(i + 1);
    }
  }
  // Cuts off names beyond the last column.
  names.resize(columns);
  return names;
}

// Events without a frame, or outside the charted range, are ignored and not counted in any group
// either.
void MarkerGroups::add(std::optional<std::int64_t> frame, std::string_view data) {
  if (!frame) return;
  auto x = static_cast<double>(*frame);
  if (x < x0_ || x > x1_) return;
  Marker& m = slots_[grid_.columnOf(x)];
  // The first event added to a slot gives the marker its position and text; later ones only raise
  // the count. Events must therefore be added in order for the marker to show the earliest.
  if (m.count++ == 0) {
    m.x = x;
    m.text = "frame " + std::to_string(*frame) + ": " + lib::text::utf8Prefix(data, kMarkerText);
    if (data.size() > kMarkerText) m.text += "…";
  }
}

std::vector<Marker> MarkerGroups::markers() const {
  std::vector<Marker> out;
  for (const auto& m : slots_) {
    if (m.count > 0) out.push_back(m);
  }
  return out;
}

}  // namespace site::recordings
