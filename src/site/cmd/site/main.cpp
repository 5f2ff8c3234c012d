// site: the server, configured from AUTH_* and SITE_* variables, until SIGINT or SIGTERM; or,
// given a subcommand, the operator's tools.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "lib/cli/flags.hpp"
#include "lib/http/server.hpp"
#include "site/admin/admin.hpp"
#include "site/config.hpp"
#include "site/site.hpp"

namespace {

// Turns SIGINT/SIGTERM into a cancelled context. The signals stay blocked until the process
// exits, so a second signal during shutdown is absorbed.
class SignalContext {
 public:
  SignalContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    ctx_ = lib::Context::background().withCancel(cancel_);
    thread_ = std::thread([this] { loop(); });
  }
  ~SignalContext() { stop(); }

  const lib::Context& context() const { return ctx_; }

  // Wakes when a signal arrives or notify() is called.
  template <class Pred>
  void wait(Pred pred) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancel_.cancelled() || pred(); });
  }
  void notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  void stop() {
    if (thread_.joinable()) {
      stopping_ = true;
      thread_.join();
    }
  }

 private:
  void loop() {
    timespec slice{0, 100'000'000};
    while (!stopping_) {
      if (sigtimedwait(&set_, nullptr, &slice) > 0) {
        cancel_.cancel();
        notify();
      }
    }
  }

  sigset_t set_;
  lib::Canceller cancel_;
  lib::Context ctx_;
  // Guards no data of its own: notify() takes it so that a wake-up cannot fall between a
  // waiter's look at its predicate and its sleep.
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

lib::Status run() {
  auto authCfg = auth::LoadConfig();
  if (!authCfg) return lib::fail(authCfg.error());
  site::Config siteCfg = site::LoadConfig();
  auto log = auth::NewLogger(authCfg->Env);
  log->info(
      "starting site",
      {{"env", authCfg->Env}, {"addr", siteCfg.HTTPAddr}, {"content_dir", siteCfg.ContentDir}});
  // "dev" is the default, so a forgotten variable must not go unnoticed.
  if (authCfg->IsDev()) {
    log->warn(
        "development mode: POST /debug/session issues a session for any user; set AUTH_ENV=prod "
        "in production");
  }

  SignalContext sig;
  auto built = site::New(sig.context(), *authCfg, siteCfg, log);
  if (!built) return lib::fail(built.error());

  lib::http::ServerOptions opts;
  opts.addr = siteCfg.HTTPAddr;
  opts.ioThreads = static_cast<unsigned>(siteCfg.ioThreads);
  opts.workers = built->workers;
  opts.route = built->route;
  opts.observer = built->observer;
  opts.loopLocal = built->loopLocal;
  lib::http::Server server(opts, built->root);

  // The metrics listener: a server of its own on its own address, so that the public proxy
  // never reaches it; one thread of each kind does for a scraper. Bound before serving starts,
  // so that a taken address stops the start-up.
  std::optional<lib::http::Server> metricsServer;
  if (built->metrics) {
    lib::http::ServerOptions mopts;
    mopts.addr = siteCfg.metricsAddr;
    mopts.name = "metrics";
    mopts.ioThreads = 1;
    mopts.workers = 1;
    metricsServer.emplace(mopts, built->metrics);
    if (auto st = metricsServer->listen(); !st) {
      metricsServer.reset();
      built->cleanup();
      return lib::fail(lib::wrap("metrics", st.error()));
    }
    log->info("serving metrics", {{"addr", metricsServer->boundAddr()}});
  }

  std::mutex errMu;
  std::optional<lib::Error> serveErr;  // guarded by errMu
  auto serve = [&](lib::http::Server& s) {
    auto st = s.listenAndServe();
    if (!st && !lib::is(st.error(), lib::http::ErrServerClosed)) {
      {
        std::lock_guard lock(errMu);
        serveErr = st.error();
      }
      sig.notify();
    }
  };
  std::thread listener([&] { serve(server); });
  std::thread metricsListener;
  if (metricsServer) metricsListener = std::thread([&] { serve(*metricsServer); });
  auto stopMetrics = [&] {
    if (!metricsServer) return;
    metricsServer->shutdown(lib::Context::background().withTimeout(std::chrono::seconds(1)));
    metricsListener.join();
    metricsServer.reset();
  };

  sig.wait([&] {
    std::lock_guard lock(errMu);
    return serveErr.has_value();
  });

  std::optional<lib::Error> failed;
  {
    std::lock_guard lock(errMu);
    failed = serveErr;
  }
  if (failed) {
    // The other server may still be serving: stop it too.
    server.shutdown(lib::Context::background().withTimeout(std::chrono::seconds(1)));
    listener.join();
    stopMetrics();
    built->cleanup();
    return lib::fail(*failed);
  }

  log->info("shutting down");
  auto shutdownCtx = lib::Context::background().withTimeout(std::chrono::seconds(10));
  auto st = server.shutdown(shutdownCtx);
  listener.join();
  // Scrapes may go on while requests drain; the metrics go last.
  stopMetrics();
  built->cleanup();
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only the first word counts: --version, or an operator's command with flags of its own.
    static constexpr lib::cli::KnownFlag kTopFlags[] = {{.name = "version", .takesValue = false}};
    lib::cli::FlagReader top(args, kTopFlags, lib::cli::Positionals::EndFlags);
    if (auto first = top.next(); first && *first && (*first)->name == "version") {
      std::printf("site %s (%s)\n", SITE_VERSION, SITE_DOMAIN);
      return 0;
    }
    if (site::admin::isCommand(args[0])) return site::admin::run(args);
    std::fprintf(stderr,
                 "usage: site [--version]\n(configured by AUTH_* and SITE_* variables)\n"
                 "       site migrate|members|roles|invites|audit ... (see site COMMAND --help)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  auto st = run();
  if (!st) {
    lib::log::stderrLine(lib::log::Level::Error, "fatal", {{"error", st.error()}});
    return 1;
  }
  return 0;
}
