#pragma once

// This process's memory, CPU time, descriptors and start time, read from /proc at the moment of
// asking. Any thread.

#include <cstdint>

#include "lib/errors/errors.hpp"

namespace site {

struct ProcessStats {
  double cpuSeconds = 0;        // user and system time
  double residentBytes = 0;     // resident set size
  double virtualBytes = 0;      // virtual memory size
  double startTimeSeconds = 0;  // since the Unix epoch
  double openFds = 0;
  double maxFds = 0;  // the soft limit
};

lib::Result<ProcessStats> readProcessStats();

}  // namespace site
