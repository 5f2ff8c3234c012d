#pragma once

// The site's only door into the auth side.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/config.hpp"
#include "auth/observer.hpp"
#include "lib/context/context.hpp"
#include "lib/http/http.hpp"
#include "lib/http/mux.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pg.hpp"
#include "lib/redis/redis.hpp"

namespace auth {

// What UsernameFor and rolesFor answer for a member whose record the route's prepare step did
// not look up (prefetchSessionAndUser): they may run on an I/O thread, so they never ask the
// database themselves.
inline const lib::Sentinel ErrNotPrefetched{"user record not prefetched"};

struct Mounted;

// What the site keeps after mounting.
class Auth {
 public:
  lib::http::Middleware SessionMiddleware;
  lib::http::Middleware RequireSession;
  // A route's prepare step (lib::http::RouteOptions) for handlers behind SessionMiddleware: it
  // looks the session up without blocking a thread, so that the middleware then needs no
  // database call and the handler may run on the I/O thread.
  lib::http::Prepare prefetchSession;
  // The same, and then the member's user record with their roles, which UsernameFor and
  // rolesFor then read without asking the database: for pages that greet the member by name or
  // show them only what their roles open.
  lib::http::Prepare prefetchSessionAndUser;
  lib::log::LoggerPtr Log;

  // The user's name, from the record prefetchSessionAndUser looked up: the lookup's error when it
  // failed, ErrNotPrefetched when the route made none for this user (a route's mistake).
  lib::Result<std::string> UsernameFor(const lib::Context& ctx, std::int64_t userID) const;

  // The roles the member holds, sorted; from the same record, with the same errors.
  lib::Result<std::vector<std::string>> rolesFor(const lib::Context& ctx,
                                                 std::int64_t userID) const;

  // Writes a security event of the site's own to the audit table, the way the auth side writes
  // its events (address and browser from r). The insert is synchronous: it blocks the caller for
  // up to 3 seconds, under a deadline of its own rather than r's, and a failed write is logged,
  // never reported. A worker thread only.
  void recordEvent(const lib::http::Request& r, std::string_view type, std::int64_t userID, bool ok,
                   std::string detail) const;

  // The auth side's connections, for readiness probes and pool metrics only: the site runs no
  // statements of its own on them.
  std::shared_ptr<lib::pg::Pool> Postgres;
  std::shared_ptr<lib::redis::Client> Redis;

 private:
  friend lib::Result<Mounted> Mount(const lib::Context& ctx, lib::http::ServeMux& mux,
                                    const Config& cfg, lib::log::LoggerPtr log,
                                    std::shared_ptr<Observer> observer);

  // The auth side's own parts behind the calls above (its stores and loggers): the site
  // cannot reach them.
  struct Internals;
  std::shared_ptr<const Internals> internals_;
};

struct Mounted {
  Auth auth;
  std::function<void()> cleanup;  // closes the Redis client, then the pool
};

// Opens and pings the pool, refuses a database that lacks a migration of this build (warns about
// newer ones), opens and pings the Redis client, builds the auth side and registers its routes
// on mux. On failure nothing is left open. observer (may be null) hears of sign-ins and refusals.
lib::Result<Mounted> Mount(const lib::Context& ctx, lib::http::ServeMux& mux, const Config& cfg,
                           lib::log::LoggerPtr log, std::shared_ptr<Observer> observer = nullptr);

lib::http::Middleware GlobalMiddleware(const Config& cfg);

// The signed-in user's id, when the session middleware found a session for this request.
std::optional<std::int64_t> UserIDFromContext(const lib::Context& ctx);

// Whether name may name a role (1-32 characters of a-z, 0-9 and -, starting with a letter);
// the error says which rule it breaks.
lib::Status validateRoleName(std::string_view name);

// A fresh nonce for a page's Content-Security-Policy.
std::string CspNonce();

lib::Result<Config> LoadConfig();
lib::log::LoggerPtr NewLogger(std::string_view env);

}  // namespace auth
