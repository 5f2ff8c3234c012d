#pragma once

#include <string>

namespace site {

struct Config {
  std::string HTTPAddr;
  std::string ContentDir;
  std::string MetricsAddr;  // empty: no metrics listener
};

// SITE_HTTP_ADDR, SITE_CONTENT_DIR and SITE_METRICS_ADDR, verbatim; empty counts as unset.
Config LoadConfig();

}  // namespace site
