#pragma once

// GET /readyz: whether this instance can serve, as a load balancer asks. Blocks for up to its
// ping limit: on the worker pool.

#include <chrono>
#include <memory>

#include "lib/http/http.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pg.hpp"
#include "lib/redis/redis.hpp"

namespace site {

inline constexpr std::chrono::seconds kReadyPingLimit{1};

// 200 while PostgreSQL and Redis each answer a ping within kReadyPingLimit; 503 otherwise. The
// plain-text body has one line per store ("postgres: ok", "redis: no answer within 1s"); the
// error behind a failed ping goes to the log, not to the client. A PostgreSQL pool whose
// connections stay busy for the whole limit counts as not ready: a request arriving then would
// have waited as long.
lib::http::Handler readyz(std::shared_ptr<lib::pg::Pool> pg,
                          std::shared_ptr<lib::redis::Client> redis, lib::log::LoggerPtr log);

}  // namespace site
