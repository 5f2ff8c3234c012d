#pragma once

#include <string>

namespace site {

struct Config {
  std::string HTTPAddr;
  std::string ContentDir;
};

// SITE_HTTP_ADDR and SITE_CONTENT_DIR, verbatim; empty counts as unset.
Config LoadConfig();

}  // namespace site
