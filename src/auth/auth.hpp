#pragma once

// The site's only door into the auth side.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "auth/config.hpp"
#include "lib/context/context.hpp"
#include "lib/http/http.hpp"
#include "lib/http/mux.hpp"
#include "lib/log/log.hpp"

namespace auth {

namespace user {
class Store;
}  // namespace user

// What the site keeps after mounting.
struct Auth {
  lib::http::Middleware SessionMiddleware;
  lib::http::Middleware RequireSession;
  // A route's prepare step (lib::http::RouteOptions) for handlers behind SessionMiddleware: it
  // looks the session up without blocking a thread, so that the middleware then needs no
  // database call and the handler may run on the I/O thread.
  lib::http::Prepare PrefetchSession;
  lib::log::LoggerPtr Log;

  // The user's name; an empty name and the store's error when the lookup fails.
  lib::Result<std::string> UsernameFor(const lib::Context& ctx, std::int64_t userID) const;

  std::shared_ptr<const user::Store> Users;
};

struct Mounted {
  Auth auth;
  std::function<void()> cleanup;  // closes the Redis client, then the pool
};

// Opens and pings the pool, refuses a database that lacks a migration of this build (warns about
// newer ones), opens and pings the Redis client, builds the auth side and registers its routes
// on mux. On failure nothing is left open.
lib::Result<Mounted> Mount(const lib::Context& ctx, lib::http::ServeMux& mux, const Config& cfg,
                           lib::log::LoggerPtr log);

lib::http::Middleware GlobalMiddleware(const Config& cfg);

// The signed-in user's id, when the session middleware found a session for this request.
std::optional<std::int64_t> UserIDFromContext(const lib::Context& ctx);

// A fresh nonce for a page's Content-Security-Policy.
std::string CspNonce();

lib::Result<Config> LoadConfig();
lib::log::LoggerPtr NewLogger(std::string_view env);

}  // namespace auth
