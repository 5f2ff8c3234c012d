#pragma once

#include <functional>

#include "auth/auth.hpp"
#include "lib/context/context.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"
#include "site/config.hpp"

namespace site {

struct Site {
  lib::http::Handler root;
  std::function<void()> cleanup;  // telemetry pool first, then the auth side
  // For the server: the launcher, module pages and assets have their session looked up without
  // blocking a thread (prepare); assets then need no thread of their own (runsInline).
  std::function<bool(lib::http::Request&, std::function<void()>)> prepare;
  std::function<bool(const lib::http::Request&)> runsInline;
};

// Mounts the auth side and the site's routes on one router, opens the telemetry pool and wraps
// everything in the global guards. On error nothing is left open.
lib::Result<Site> New(const lib::Context& ctx, const auth::Config& authCfg, const Config& siteCfg,
                      lib::log::LoggerPtr log);

}  // namespace site
