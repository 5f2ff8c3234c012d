#pragma once

// The site put together: the auth side and the site's routes on one router, the telemetry pool,
// metrics and pruning, and what the server is told of them. Built once at start-up.

#include <functional>
#include <memory>

#include "auth/auth.hpp"
#include "lib/context/context.hpp"
#include "lib/http/http.hpp"
#include "lib/http/observer.hpp"
#include "lib/log/log.hpp"
#include "site/config.hpp"

namespace lib::http {
class EventLoop;
}

namespace site {

struct Site {
  lib::http::Handler root;
  std::function<void()> cleanup;  // the pruner first, then the telemetry pool, then the auth side
  // For the server (lib::http::ServerOptions::route): the router's word on where each request
  // runs.
  std::function<const lib::http::RouteOptions&(lib::http::Request&)> route;
  // Set when the site keeps metrics (SITE_METRICS_ADDR): the server's observer
  // (lib::http::ServerOptions::observer) and the metrics listener's handler.
  std::shared_ptr<lib::http::Observer> observer;
  lib::http::Handler metrics;
  // For the server (lib::http::ServerOptions::loopLocal): each I/O loop answers the session
  // lookups made on it over a database connection of its own.
  std::function<std::shared_ptr<void>(lib::http::EventLoop&)> loopLocal;
  // For the server (lib::http::ServerOptions::workers): SITE_WORKERS, or one per connection of
  // the auth side's database pool, which nearly every handler there waits on. More only queue
  // for a connection: on two cores that costs a sign-in a fifth more CPU and a third more
  // thread switches (bench/run, login and totp cases).
  unsigned workers = 0;
};

// Mounts the auth side and the site's routes on one router, opens the telemetry pool, sets up
// the metrics when siteCfg asks for them, and wraps everything in the global guards. On error
// nothing is left open.
lib::Result<Site> New(const lib::Context& ctx, const auth::Config& authCfg, const Config& siteCfg,
                      lib::log::LoggerPtr log);

}  // namespace site
