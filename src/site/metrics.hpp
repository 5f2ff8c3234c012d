#pragma once

// The site's metrics in the Prometheus text format: requests by route pattern and status class
// with their latency, open connections, sign-ins, rate-limit refusals, the PostgreSQL and Redis
// pools, and the process's memory and CPU. Counting happens on the threads where the work is
// done, as the observer interfaces say; gathering happens at scrape time on the thread that
// asks. Set up (watch*) before the server is made and before serving; after that any thread.

#include <chrono>
#include <memory>
#include <string>

#include "auth/observer.hpp"
#include "lib/http/http.hpp"
#include "lib/http/mux.hpp"
#include "lib/http/observer.hpp"
#include "lib/pg/pg.hpp"
#include "lib/redis/redis.hpp"

namespace site {

class Metrics final : public lib::http::Observer, public auth::Observer {
 public:
  static lib::Result<std::shared_ptr<Metrics>> New();
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The router whose routes requests are counted by; before attach().
  void watchRoutes(std::shared_ptr<const lib::http::ServeMux> mux);
  // Pools whose use is read at each scrape, under pool="name".
  void watchPostgres(std::string name, std::shared_ptr<lib::pg::Pool> pool);
  void watchRedis(std::shared_ptr<lib::redis::Client> client);

  // lib::http::Observer: one server's requests and connections.
  void attach(unsigned ioThreads) override;
  void answered(unsigned loop, const lib::http::Request& r, int status,
                std::chrono::steady_clock::duration elapsed) override;
  void opened(unsigned loop) override;
  void closed(unsigned loop) override;

  // auth::Observer.
  void signIn(auth::SignInMethod method, auth::SignInOutcome outcome) override;
  void rateLimited(auth::Limit limit) override;

  // Every metric, in the text exposition format (version 0.0.4).
  lib::Result<std::string> render() const;
  // The metrics listener's GET /metrics.
  void serve(lib::http::ResponseWriter& w, lib::http::Request& r) const;

 private:
  struct Impl;
  Metrics();
  std::unique_ptr<Impl> impl_;
};

}  // namespace site
