#pragma once

// One recording's page: its facts and downloads, its schema, a chart per value column with the
// events marked, and the first events as a table. Pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include "site/recordings/series.hpp"
#include "site/recordings/store.hpp"

namespace site::recordings {

// Charts a page draws at most; the rest of the columns are in the downloads.
inline constexpr std::size_t kMaxCharts = 8;
// Events the table shows; all of them are in the downloads.
inline constexpr int kEventRows = 100;

struct RecordingView {
  std::string nonce;
  Recording recording;
  std::optional<std::string> schema;
  const Series* series = nullptr;
  std::vector<Marker> markers;
  std::vector<Row> events;  // the first kEventRows
};

std::string renderRecording(const RecordingView& v);

}  // namespace site::recordings
