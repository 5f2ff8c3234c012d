#include "auth/internal/server/server.hpp"

#include "auth/internal/audit/audit.hpp"
#include "auth/internal/server/debug.hpp"
#include "auth/internal/server/handlers.hpp"
#include "auth/internal/server/security.hpp"
#include "auth/internal/server/web.hpp"
#include "auth/internal/invite/store.hpp"
#include "auth/internal/ratelimit/ratelimit.hpp"
#include "auth/internal/session/middleware.hpp"
#include "auth/internal/session/store.hpp"

namespace auth::server {

lib::Result<Auth> Mount(lib::http::ServeMux& mux, const Deps& deps) {
  const config::Config& cfg = deps.Config;
  auto sessions = session::NewStore(deps.Postgres);
  auto users = user::NewStore(deps.Postgres);
  auto invites = invite::NewStore(deps.Postgres);
  auto sessionMiddleware = session::Middleware(sessions, cfg.SessionHMACKey, deps.Log);
  auto auditLog = audit::NewLogger(deps.Postgres, deps.Log);

  auto withSession = [&](lib::http::Handler h) { return sessionMiddleware(requireSession(h)); };
  struct Route {
    const char* pattern;
    lib::http::Handler handler;
  };
  std::vector<Route> routes = {
      {"GET /healthz", healthz},
      {"GET /favicon.ico", favicon},
      {"GET /whoami", withSession(whoami(users, deps.Log))},
      {"POST /auth/logout", withSession(logout(sessions, auditLog, deps.Log))},
      {"POST /auth/logout-all", withSession(logoutAll(sessions, auditLog, deps.Log))},
      {"POST /api/invite", inviteHandler(invites)},
  };
  for (auto [pattern, file] : {std::pair{"GET /register", "register.html"},
                                std::pair{"GET /login", "login.html"}}) {
    auto page = servePage(file);
    if (!page) return lib::fail(page.error());
    routes.push_back({pattern, *page});
  }
  if (cfg.Env == "dev") {
    auto debug = std::make_shared<const debugHandler>(debugHandler{sessions, users, cfg, deps.Log});
    routes.push_back({"POST /debug/session",
                      sessionMiddleware([debug](lib::http::ResponseWriter& w,
                                                lib::http::Request& r) {
                        debug->createSession(w, r);
                      })});
  }
  for (const auto& route : routes) {
    if (auto st = mux.handle(route.pattern, route.handler); !st) return lib::fail(st.error());
  }

  return Auth{
      .SessionMiddleware = sessionMiddleware,
      .RequireSession = requireSession,
      .Users = users,
      .Log = deps.Log,
  };
}

lib::http::Middleware GlobalMiddleware(const config::Config& cfg) {
  auto csrf = csrfCheck(cfg.AllowedOrigins);
  auto cap = maxBodySize(kMaxBodyBytes);
  return [csrf, cap](lib::http::Handler h) { return securityHeaders(csrf(cap(std::move(h)))); };
}

}  // namespace auth::server
