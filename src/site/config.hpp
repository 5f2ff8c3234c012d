#pragma once

#include <string>

namespace site {

struct Config {
  std::string HTTPAddr;
  std::string ContentDir;
  // Days an uploaded recording is kept (0: forever); -1 when SITE_RECORDINGS_KEEP_DAYS is not a
  // whole number of days, which New refuses.
  int RecordingsKeepDays = 90;
  std::string MetricsAddr;  // empty: no metrics listener
};

// SITE_HTTP_ADDR, SITE_CONTENT_DIR and SITE_METRICS_ADDR, verbatim; SITE_RECORDINGS_KEEP_DAYS
// (default 90). Empty counts as unset.
Config LoadConfig();

}  // namespace site
