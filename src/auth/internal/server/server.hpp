#pragma once

// Mounting the auth side on the site's router: the stores and handlers built on the shared
// connections, and the middleware that wraps every route.

#include "auth/internal/audit/audit.hpp"
#include "auth/internal/config/config.hpp"
#include "auth/internal/postgres/postgres.hpp"
#include "auth/internal/redis/redis.hpp"
#include "auth/internal/user/store.hpp"
#include "auth/observer.hpp"
#include "lib/http/http.hpp"
#include "lib/http/mux.hpp"
#include "lib/log/log.hpp"

namespace auth::server {

// Everything the route table and its handlers receive from auth::Mount.
struct Deps {
  config::Config Config;
  lib::log::LoggerPtr Log;
  postgres::Pool Postgres;
  redis::Client Redis;
  std::shared_ptr<auth::Observer> observer;  // never null
};

// What Mount keeps for auth::Auth to hand the site: the session's guards and prepare
// steps, and the audit logger behind the site's own security events.
struct Mounted {
  lib::http::Middleware SessionMiddleware;
  lib::http::Middleware RequireSession;
  lib::http::Prepare prefetchSession;
  lib::http::Prepare prefetchSessionAndUser;
  audit::LoggerPtr audit;
};

// Builds the stores, guards and handlers on the shared connections and registers every auth
// route on mux.
lib::Result<Mounted> Mount(lib::http::ServeMux& mux, const Deps& deps);

// Security headers, then the origin check, then the 1 MiB body cap, around next.
lib::http::Middleware GlobalMiddleware(const config::Config& cfg);

}  // namespace auth::server
