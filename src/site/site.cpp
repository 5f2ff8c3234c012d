// Building the site: every route with where it runs, the telemetry pool, the metrics listener's
// handler and the recordings pruner. Runs once, on the main thread, before serving.
#include "site/site.hpp"

#include <memory>

#include "lib/http/mux.hpp"
#include "site/content.hpp"
#include "site/loop_lookups.hpp"
#include "site/metrics.hpp"
#include "site/readiness.hpp"
#include "site/recordings/handler.hpp"
#include "site/recordings/prune.hpp"
#include "site/telemetry.hpp"

namespace site {
namespace {

lib::http::Handler wrap(lib::http::Handler h, std::initializer_list<lib::http::Middleware> outer) {
  // outer is listed outermost first, so apply from the innermost.
  for (auto it = std::rbegin(outer); it != std::rend(outer); ++it)
    h = (*it)(std::move(h));
  return h;
}

}  // namespace

lib::Result<Site> New(const lib::Context& ctx, const auth::Config& authCfg, const Config& siteCfg,
                      lib::log::LoggerPtr log) {
  if (siteCfg.recordingsKeepDays < 0) {
    return lib::fail(lib::Error(
        "SITE_RECORDINGS_KEEP_DAYS must be a whole number of days (0 keeps recordings forever)"));
  }
  if (siteCfg.ioThreads < 0) {
    return lib::fail(lib::Error("SITE_IO_THREADS must be a whole number from 0 to " +
                                std::to_string(kMaxIOThreads) + " (0: one per hardware thread)"));
  }
  if (siteCfg.workers < 0) {
    return lib::fail(lib::Error("SITE_WORKERS must be a whole number from 0 to " +
                                std::to_string(kMaxWorkers) +
                                " (0: one per connection of the database pool)"));
  }
  // The router lives as long as the root handler that routes through it.
  auto mux = std::make_shared<lib::http::ServeMux>();
  std::shared_ptr<Metrics> metrics;
  if (!siteCfg.metricsAddr.empty()) {
    auto made = Metrics::New();
    if (!made) return lib::fail(made.error());
    metrics = std::move(*made);
  }
  auto mounted = auth::Mount(ctx, *mux, authCfg, log, metrics);
  if (!mounted) return lib::fail(mounted.error());
  const auth::Auth& a = mounted->auth;
  auto fail = [&](lib::Error e) -> lib::Result<Site> {
    mounted->cleanup();
    return lib::fail(std::move(e));
  };

  auto content = std::make_shared<const contentHandler>(
      contentHandler{siteCfg.ContentDir, a, log, std::make_shared<const ManifestCache>(log)});
  auto bind = [](auto obj, auto method) -> lib::http::Handler {
    return [obj, method](lib::http::ResponseWriter& w, lib::http::Request& r) {
      ((*obj).*method)(w, r);
    };
  };
  // The same database as the auth side, on a pool of its own with the platform defaults and no
  // ping: an unreachable database shows at the first upload.
  auto pool = lib::pg::Pool::create(authCfg.PostgresDSN);
  if (!pool) return fail(lib::wrap("telemetry pool", pool.error()));
  // Recordings are read back through the same pool and store they were stored by.
  auto recordingStore = std::make_shared<const recordings::Store>(*pool);
  auto telemetry = std::make_shared<const telemetryHandler>(telemetryHandler{recordingStore, log});
  auto recorded =
      std::make_shared<const recordings::Handler>(recordings::Handler{recordingStore, a, log});

  // Page views look their session up without blocking a thread before their handler runs. An
  // asset then needs nothing but its file, and a page that greets the member nothing but their
  // name, looked up the same way: both are served on the I/O thread.
  using lib::http::Runs;
  const lib::http::RouteOptions page{.runs = Runs::Worker, .prepare = a.prefetchSession};
  const lib::http::RouteOptions named{.runs = Runs::Inline, .prepare = a.prefetchSessionAndUser};
  // An asset of a module that names roles also needs the member's roles, looked up with the
  // member's record; the module's manifest, read in the step, says which.
  const lib::http::RouteOptions asset{
      .runs = Runs::Inline, .prepare = [content](lib::http::Request& r, lib::http::Resume resume) {
        return content->prepareAsset(r, std::move(resume));
      }};
  struct Route {
    const char* pattern;
    lib::http::Handler handler;
    lib::http::RouteOptions options = {};
  };
  const Route routes[] = {
      // Pings both stores, so it may wait: on the worker pool.
      {"GET /readyz", readyz(a.Postgres, a.Redis, log), {.runs = Runs::Worker}},
      {"GET /", wrap(bind(content, &contentHandler::switcher), {a.SessionMiddleware}), named},
      {"GET /demos/{module}/", wrap(bind(content, &contentHandler::module), {a.SessionMiddleware}),
       named},
      {"GET /demos/{module}/assets/{path...}",
       wrap(bind(content, &contentHandler::asset), {a.SessionMiddleware, a.RequireSession}), asset},
      {"GET /apps/{module}/", wrap(bind(content, &contentHandler::module), {a.SessionMiddleware}),
       named},
      {"GET /apps/{module}/assets/{path...}",
       wrap(bind(content, &contentHandler::asset), {a.SessionMiddleware, a.RequireSession}), asset},
      {"POST /debug/telemetry",
       wrap(bind(telemetry, &telemetryHandler::upload), {a.SessionMiddleware, a.RequireSession})},
      {"GET /recordings", wrap(bind(recorded, &recordings::Handler::list), {a.SessionMiddleware}),
       page},
      {"GET /recordings/{id}",
       wrap(bind(recorded, &recordings::Handler::recording), {a.SessionMiddleware}), page},
      {"GET /recordings/{id}/events.ndjson",
       wrap(bind(recorded, &recordings::Handler::events), {a.SessionMiddleware}), page},
      {"POST /recordings/{id}/delete",
       wrap(bind(recorded, &recordings::Handler::remove), {a.SessionMiddleware}), page},
  };
  for (const auto& route : routes) {
    if (auto st = mux->handle(route.pattern, route.handler, route.options); !st) {
      (*pool)->close();
      return fail(st.error());
    }
  }

  lib::http::Handler metricsHandler;
  if (metrics) {
    metrics->watchRoutes(mux);
    metrics->watchPostgres("auth", a.Postgres);
    metrics->watchPostgres("telemetry", *pool);
    metrics->watchRedis(a.Redis);
    // The listener's own router: GET /metrics, and 404 for anything else.
    auto metricsMux = std::make_shared<lib::http::ServeMux>();
    auto st = metricsMux->handle(
        "GET /metrics",
        [metrics](lib::http::ResponseWriter& w, lib::http::Request& r) { metrics->serve(w, r); });
    if (!st) {
      (*pool)->close();
      return fail(st.error());
    }
    metricsHandler = [metricsMux](lib::http::ResponseWriter& w, lib::http::Request& r) {
      metricsMux->serve(w, r);
    };
  }

  // Old recordings go on a thread of their own, never in a request's way; started last, so that
  // no failure above leaves it running.
  auto pruner = std::make_shared<recordings::Pruner>(
      recordingStore, log, recordings::Pruner::Options{.keepDays = siteCfg.recordingsKeepDays});
  pruner->start();

  auto routed = [mux](lib::http::ResponseWriter& w, lib::http::Request& r) { mux->serve(w, r); };
  auto root = auth::GlobalMiddleware(authCfg)(routed);
  auto authCleanup = mounted->cleanup;
  return Site{
      .root = std::move(root),
      .cleanup =
          [pool = *pool, pruner, authCleanup] {
            pruner->stop();
            pool->close();
            authCleanup();
          },
      .route = [mux](lib::http::Request& r) -> const lib::http::RouteOptions& {
        return mux->route(r);
      },
      .observer = metrics,
      .metrics = std::move(metricsHandler),
      .loopLocal =
          [pg = a.Postgres](lib::http::EventLoop& loop) { return attachLoopLookups(loop, pg); },
      .workers = static_cast<unsigned>(siteCfg.workers != 0 ? siteCfg.workers
                                                            : a.Postgres->stats().maxConns),
  };
}

}  // namespace site
