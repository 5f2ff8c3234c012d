#include "auth/internal/server/server.hpp"

#include "auth/internal/server/handlers.hpp"
#include "auth/internal/server/security.hpp"

namespace auth::server {

lib::Result<Auth> Mount(lib::http::ServeMux& mux, const Deps& deps) {
  // Sessions come with the session store; until then the middleware lets requests through
  // without one.
  lib::http::Middleware sessionMiddleware = [](lib::http::Handler next) { return next; };

  struct Route {
    const char* pattern;
    lib::http::Handler handler;
  };
  const Route routes[] = {
      {"GET /healthz", healthz},
      {"GET /favicon.ico", favicon},
  };
  for (const auto& route : routes) {
    if (auto st = mux.handle(route.pattern, route.handler); !st) return lib::fail(st.error());
  }

  return Auth{
      .SessionMiddleware = sessionMiddleware,
      .RequireSession = requireSession,
      .Log = deps.Log,
  };
}

lib::http::Middleware GlobalMiddleware(const config::Config& cfg) {
  auto csrf = csrfCheck(cfg.AllowedOrigins);
  auto cap = maxBodySize(kMaxBodyBytes);
  return [csrf, cap](lib::http::Handler h) { return securityHeaders(csrf(cap(std::move(h)))); };
}

}  // namespace auth::server
