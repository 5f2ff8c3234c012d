#pragma once

// The dev-only route that hands out a session for any existing user, for local testing; mounted
// only when the environment is "dev". On the worker pool.

#include "auth/internal/config/config.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace auth::server {

// Dev-only: a session for any existing user, without signing in.
struct debugHandler {
  session::StorePtr sessions;
  user::StorePtr users;
  config::Config cfg;
  lib::log::LoggerPtr log;

  void createSession(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

}  // namespace auth::server
