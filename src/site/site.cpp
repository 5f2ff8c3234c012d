#include "site/site.hpp"

#include <memory>

#include "lib/http/mux.hpp"
#include "site/content.hpp"
#include "site/telemetry.hpp"

namespace site {
namespace {

lib::http::Handler wrap(lib::http::Handler h, std::initializer_list<lib::http::Middleware> outer) {
  // outer is listed outermost first, so apply from the innermost.
  for (auto it = std::rbegin(outer); it != std::rend(outer); ++it)
    h = (*it)(std::move(h));
  return h;
}

// The module part of a GET or HEAD path under /demos/ or /apps/: "{module}/..."; empty when
// the path is no such one.
std::string_view underModules(const lib::http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return {};
  std::string_view p = r.path;
  for (std::string_view prefix : {"/demos/", "/apps/"}) {
    if (p.starts_with(prefix)) return p.substr(prefix.size());
  }
  return {};
}

// /demos/{module}/assets/... or /apps/{module}/assets/...: served from files alone once the
// session is known.
bool isAssetRequest(const lib::http::Request& r) {
  std::string_view rest = underModules(r);
  std::size_t slash = rest.find('/');
  return slash != 0 && slash != std::string_view::npos &&
         rest.substr(slash).starts_with("/assets/");
}

// The launcher, module pages and assets: every signed-in page view, each needing the session.
bool isContentRequest(const lib::http::Request& r) {
  if ((r.method == "GET" || r.method == "HEAD") && r.path == "/") return true;
  std::string_view rest = underModules(r);
  std::size_t slash = rest.find('/');
  return slash != 0 && slash != std::string_view::npos &&
         (slash + 1 == rest.size() || rest.substr(slash).starts_with("/assets/"));
}

}  // namespace

lib::Result<Site> New(const lib::Context& ctx, const auth::Config& authCfg, const Config& siteCfg,
                      lib::log::LoggerPtr log) {
  // The router lives as long as the root handler that routes through it.
  auto mux = std::make_shared<lib::http::ServeMux>();
  auto mounted = auth::Mount(ctx, *mux, authCfg, log);
  if (!mounted) return lib::fail(mounted.error());
  const auth::Auth& a = mounted->auth;
  auto fail = [&](lib::Error e) -> lib::Result<Site> {
    mounted->cleanup();
    return lib::fail(std::move(e));
  };

  auto content = std::make_shared<const contentHandler>(contentHandler{siteCfg.ContentDir, a, log});
  auto bind = [](auto obj, auto method) -> lib::http::Handler {
    return [obj, method](lib::http::ResponseWriter& w, lib::http::Request& r) {
      ((*obj).*method)(w, r);
    };
  };
  struct Route {
    const char* pattern;
    lib::http::Handler handler;
  };
  const Route contentRoutes[] = {
      {"GET /", wrap(bind(content, &contentHandler::switcher), {a.SessionMiddleware})},
      {"GET /demos/{module}/", wrap(bind(content, &contentHandler::module), {a.SessionMiddleware})},
      {"GET /demos/{module}/assets/{path...}",
       wrap(bind(content, &contentHandler::asset), {a.SessionMiddleware, a.RequireSession})},
      {"GET /apps/{module}/", wrap(bind(content, &contentHandler::module), {a.SessionMiddleware})},
      {"GET /apps/{module}/assets/{path...}",
       wrap(bind(content, &contentHandler::asset), {a.SessionMiddleware, a.RequireSession})},
  };
  for (const auto& route : contentRoutes) {
    if (auto st = mux->handle(route.pattern, route.handler); !st) return fail(st.error());
  }

  // The same database as the auth side, on a pool of its own with the platform defaults and no
  // ping: an unreachable database shows at the first upload.
  auto pool = lib::pg::Pool::create(authCfg.PostgresDSN);
  if (!pool) return fail(lib::wrap("telemetry pool", pool.error()));
  auto telemetry = std::make_shared<const telemetryHandler>(telemetryHandler{*pool, log});
  if (auto st =
          mux->handle("POST /debug/telemetry", wrap(bind(telemetry, &telemetryHandler::upload),
                                                    {a.SessionMiddleware, a.RequireSession}));
      !st) {
    (*pool)->close();
    return fail(st.error());
  }

  auto routed = [mux](lib::http::ResponseWriter& w, lib::http::Request& r) { mux->serve(w, r); };
  auto root = auth::GlobalMiddleware(authCfg)(routed);
  auto authCleanup = mounted->cleanup;
  return Site{
      .root = std::move(root),
      .cleanup =
          [pool = *pool, authCleanup] {
            pool->close();
            authCleanup();
          },
      .prepare =
          [prefetch = a.PrefetchSession](lib::http::Request& r, std::function<void()> resume) {
            return isContentRequest(r) && prefetch(r, std::move(resume));
          },
      .runsInline = [settled = a.SessionSettled](
                        const lib::http::Request& r) { return isAssetRequest(r) && settled(r); },
  };
}

}  // namespace site
