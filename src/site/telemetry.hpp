#pragma once

// POST /debug/telemetry: a member's recording of a demo run, stored whole or not at all. On the
// worker pool: blocks on PostgreSQL.

#include <memory>

#include "lib/http/http.hpp"
#include "lib/log/log.hpp"
#include "site/recordings/store.hpp"

namespace site {

struct telemetryHandler {
  std::shared_ptr<const recordings::Store> store;
  lib::log::LoggerPtr log;

  void upload(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

}  // namespace site
