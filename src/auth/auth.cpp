// The auth side's door: building the side from its settings, and what the site asks of it.
#include "auth/auth.hpp"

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
#include "auth/internal/user/store.hpp"

namespace auth {

namespace {

// Tells nobody: the observer of a site that keeps no metrics.
class Unobserved final : public Observer {
 public:
  void signIn(SignInMethod, SignInOutcome) override {}
  void rateLimited(Budget) override {}
};

}  // namespace

std::string_view Name(SignInMethod m) {
  switch (m) {
    case SignInMethod::Passkey:
      return "passkey";
    case SignInMethod::Totp:
      return "totp";
  }
  return "unknown";
}

std::string_view Name(SignInOutcome o) {
  switch (o) {
    case SignInOutcome::Success:
      return "success";
    case SignInOutcome::Failure:
      return "failure";
    case SignInOutcome::RateLimited:
      return "rate_limited";
    case SignInOutcome::Error:
      return "error";
  }
  return "unknown";
}

std::string_view Name(Budget b) {
  switch (b) {
    case Budget::RegisterBegin:
      return "register_begin";
    case Budget::LoginBegin:
      return "login_begin";
    case Budget::LoginFinish:
      return "login_finish";
    case Budget::LoginFinishCredential:
      return "login_finish_credential";
    case Budget::TotpFinish:
      return "totp_finish";
  }
  return "unknown";
}

lib::Result<Mounted> Mount(const lib::Context& ctx, lib::http::ServeMux& mux, const Config& cfg,
                           lib::log::LoggerPtr log, std::shared_ptr<Observer> observer) {
  if (!observer) observer = std::make_shared<Unobserved>();
  auto pool = postgres::New(ctx, cfg.PostgresDSN);
  if (!pool) return lib::fail(pool.error());
  // Serving on a schema older than this build expects would fail request by request.
  if (auto st = migrate::Check(ctx, **pool, migrate::Embedded(), *log); !st) {
    (*pool)->close();
    return lib::fail(st.error());
  }
  auto rdb = redis::New(ctx, cfg.RedisAddr, cfg.RedisPassword);
  if (!rdb) {
    (*pool)->close();
    return lib::fail(rdb.error());
  }
  server::Deps deps{
      .Config = cfg, .Log = log, .Postgres = *pool, .Redis = *rdb, .Observer = observer};
  auto mounted = server::Mount(mux, deps);
  if (!mounted) {
    (*rdb)->close();
    (*pool)->close();
    return lib::fail(mounted.error());
  }
  auto cleanup = [rdb = *rdb, pool = *pool] {
    rdb->close();
    pool->close();
  };
  return Mounted{.auth = std::move(*mounted), .cleanup = cleanup};
}

lib::http::Middleware GlobalMiddleware(const Config& cfg) {
  return server::GlobalMiddleware(cfg);
}

std::optional<std::int64_t> UserIDFromContext(const lib::Context& ctx) {
  auto s = session::FromContext(ctx);
  if (!s) return std::nullopt;
  return s->UserID;
}

lib::Result<std::string> Auth::UsernameFor(const lib::Context& ctx, std::int64_t userID) const {
  auto nameOf = [](const lib::Result<user::User>& u) -> lib::Result<std::string> {
    if (!u) return lib::fail(u.error());
    return u->Username;
  };
  if (const auto* early = user::PrefetchedFrom(ctx, userID)) return nameOf(*early);
  return nameOf(Users->Get(ctx, userID));
}

lib::Result<std::vector<std::string>> Auth::RolesFor(const lib::Context& ctx,
                                                     std::int64_t userID) const {
  if (const auto* early = user::PrefetchedFrom(ctx, userID)) {
    if (!*early) return lib::fail(early->error());
    return (*early)->Roles;
  }
  auto held = Users->Roles(ctx, userID);
  if (!held) return lib::fail(held.error());
  return held->value_or(std::vector<std::string>{});
}

void Auth::RecordEvent(const lib::http::Request& r, std::string_view type, std::int64_t userID,
                       bool ok, std::string detail) const {
  Audit->Record(server::auditEvent(r, type, userID, ok, std::move(detail)));
}

lib::Status ValidRoleName(std::string_view name) {
  return user::ValidateRoleName(name);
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
