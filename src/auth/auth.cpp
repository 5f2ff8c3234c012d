// The auth side's door: building the side from its settings, and what the site asks of it.
#include "auth/auth.hpp"

#include <cassert>

#include "auth/internal/audit/audit.hpp"
#include "auth/internal/logging/logging.hpp"
#include "auth/internal/migrate/migrate.hpp"
#include "auth/internal/postgres/postgres.hpp"
#include "auth/internal/redis/redis.hpp"
#include "auth/internal/server/helpers.hpp"
#include "auth/internal/server/server.hpp"
#include "auth/internal/server/web.hpp"
#include "auth/internal/session/session.hpp"
#include "auth/internal/user/prefetched.hpp"
#include "auth/internal/user/username.hpp"

namespace auth {

struct Auth::Internals {
  audit::LoggerPtr audit;
};

namespace {

// Tells nobody: the observer of a site that keeps no metrics.
class Unobserved final : public Observer {
 public:
  void signIn(SignInMethod, SignInOutcome) override {}
  void rateLimited(Limit) override {}
};

}  // namespace

lib::Result<Mounted> Mount(const lib::Context& ctx, lib::http::ServeMux& mux, const Config& cfg,
                           lib::log::LoggerPtr log, std::shared_ptr<Observer> observer) {
  if (!observer) observer = std::make_shared<Unobserved>();
  auto pool = postgres::New(ctx, cfg.PostgresDSN);
  if (!pool) return lib::fail(pool.error());
  // Serving on a schema older than this build expects would fail request by request.
  if (auto st = migrate::Check(ctx, **pool, migrate::embedded(), *log); !st) {
    (*pool)->close();
    return lib::fail(st.error());
  }
  auto rdb = redis::New(ctx, cfg.RedisAddr, cfg.RedisPassword);
  if (!rdb) {
    (*pool)->close();
    return lib::fail(rdb.error());
  }
  server::Deps deps{
      .Config = cfg, .Log = log, .Postgres = *pool, .Redis = *rdb, .observer = observer};
  auto mounted = server::Mount(mux, deps);
  if (!mounted) {
    (*rdb)->close();
    (*pool)->close();
    return lib::fail(mounted.error());
  }
  Auth a;
  a.SessionMiddleware = std::move(mounted->SessionMiddleware);
  a.RequireSession = std::move(mounted->RequireSession);
  a.prefetchSession = std::move(mounted->prefetchSession);
  a.prefetchSessionAndUser = std::move(mounted->prefetchSessionAndUser);
  a.Log = log;
  a.Postgres = *pool;
  a.Redis = *rdb;
  a.internals_ = std::make_shared<const Auth::Internals>(Auth::Internals{.audit = mounted->audit});
  auto cleanup = [rdb = *rdb, pool = *pool] {
    rdb->close();
    pool->close();
  };
  return Mounted{.auth = std::move(a), .cleanup = cleanup};
}

lib::http::Middleware GlobalMiddleware(const Config& cfg) {
  return server::GlobalMiddleware(cfg);
}

std::optional<std::int64_t> UserIDFromContext(const lib::Context& ctx) {
  auto s = session::FromContext(ctx);
  if (!s) return std::nullopt;
  return s->UserID;
}

namespace {

// The record the route's prepare step looked up for userID. None is a route that calls for the
// member's record without prefetching it: asking the database here instead could block an I/O
// thread, so debug builds stop at it and others answer ErrNotPrefetched.
lib::Result<const user::User*> prefetched(const lib::Context& ctx, std::int64_t userID) {
  const auto* early = user::prefetchedFrom(ctx, userID);
  assert(early != nullptr && "route reads the member's record without PrefetchSessionAndUser");
  if (early == nullptr) return lib::fail(ErrNotPrefetched);
  if (!*early) return lib::fail(early->error());
  return &**early;
}

}  // namespace

lib::Result<std::string> Auth::UsernameFor(const lib::Context& ctx, std::int64_t userID) const {
  auto u = prefetched(ctx, userID);
  if (!u) return lib::fail(u.error());
  return (*u)->Username;
}

lib::Result<std::vector<std::string>> Auth::rolesFor(const lib::Context& ctx,
                                                     std::int64_t userID) const {
  auto u = prefetched(ctx, userID);
  if (!u) return lib::fail(u.error());
  return (*u)->Roles;
}

void Auth::recordEvent(const lib::http::Request& r, std::string_view type, std::int64_t userID,
                       bool ok, std::string detail) const {
  internals_->audit->Record(server::auditEvent(r, type, userID, ok, std::move(detail)));
}

lib::Status validateRoleName(std::string_view name) {
  return user::validateRoleName(name);
}

std::string CspNonce() {
  return server::CspNonce();
}

lib::Result<Config> LoadConfig() {
  return config::Load();
}

lib::log::LoggerPtr NewLogger(std::string_view env) {
  return logging::New(env);
}

}  // namespace auth
