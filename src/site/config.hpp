#pragma once

// The site's own settings (listen addresses, content directory, recording retention, thread
// counts), read once from SITE_* variables; the auth side's settings are apart, in auth.

#include <string>

namespace site {

struct Config {
  std::string HTTPAddr;
  std::string ContentDir;
  // Days an uploaded recording is kept (0: forever); -1 when SITE_RECORDINGS_KEEP_DAYS is not a
  // whole number of days, which New refuses.
  int recordingsKeepDays = 90;
  std::string metricsAddr;  // empty: no metrics listener
  // Threads running the HTTP event loops (0: one per hardware thread); -1 when SITE_IO_THREADS
  // is not a whole number from 0 to kMaxIOThreads, which New refuses.
  int ioThreads = 0;
  // Threads running the handlers that wait on the database or Redis (0: one per connection of
  // the auth side's database pool); -1 when SITE_WORKERS is not a whole number from 0 to
  // kMaxWorkers, which New refuses.
  int workers = 0;
};

inline constexpr int kMaxIOThreads = 256;
inline constexpr int kMaxWorkers = 1024;

// SITE_HTTP_ADDR, SITE_CONTENT_DIR and SITE_METRICS_ADDR, verbatim; SITE_RECORDINGS_KEEP_DAYS
// (default 90); SITE_IO_THREADS and SITE_WORKERS (default 0). Empty counts as unset.
Config LoadConfig();

}  // namespace site
