#pragma once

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
};

// What the site keeps after mounting.
struct Auth {
  lib::http::Middleware SessionMiddleware;
  lib::http::Middleware RequireSession;
  // See session::Prefetch and session::Settled.
  std::function<bool(lib::http::Request&, std::function<void()>)> PrefetchSession;
  std::function<bool(const lib::http::Request&)> SessionSettled;
  user::StorePtr Users;
  lib::log::LoggerPtr Log;
};

// Builds the stores, guards and handlers on the shared connections and registers every auth
// route on mux.
lib::Result<Auth> Mount(lib::http::ServeMux& mux, const Deps& deps);

// Security headers, then the origin check, then the 1 MiB body cap, around next.
lib::http::Middleware GlobalMiddleware(const config::Config& cfg);

}  // namespace auth::server
