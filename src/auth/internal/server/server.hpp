#pragma once

// Mounting the auth side on the site's router: the stores and handlers built on the shared
// connections, and the middleware that wraps every route.

#include "auth/auth.hpp"
#include "auth/internal/config/config.hpp"
#include "auth/internal/postgres/postgres.hpp"
#include "auth/internal/redis/redis.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/http/http.hpp"
#include "lib/http/mux.hpp"
#include "lib/log/log.hpp"

namespace auth::server {

// Everything the server package receives from the auth package's Mount.
struct Deps {
  config::Config Config;
  lib::log::LoggerPtr Log;
  postgres::Pool Postgres;
  redis::Client Redis;
  std::shared_ptr<auth::Observer> Observer;  // never null
};

// Builds the stores, guards and handlers on the shared connections and registers every auth
// route on mux.
lib::Result<auth::Auth> Mount(lib::http::ServeMux& mux, const Deps& deps);

// Security headers, then the origin check, then the 1 MiB body cap, around next.
lib::http::Middleware GlobalMiddleware(const config::Config& cfg);

}  // namespace auth::server
