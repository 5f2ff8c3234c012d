// What counting one answered request costs the I/O thread: site::Metrics::answered (per-loop
// counters), beside prometheus-cpp's own Counter and Histogram shared by the threads, which it
// replaces on the hot path. Threads stand for I/O loops, each with its own loop index.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "lib/http/mux.hpp"
#include "site/metrics.hpp"

namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<site::Metrics> metrics;
  lib::http::Request req;

  Fixture() {
    metrics = *site::Metrics::New();
    auto mux = std::make_shared<lib::http::ServeMux>();
    auto noop = [](lib::http::ResponseWriter&, lib::http::Request&) {};
    for (const char* p : {"GET /healthz", "GET /a", "GET /b/{x}", "POST /c"})
      (void)mux->handle(p, noop);
    metrics->watchRoutes(mux);
    metrics->attach(8);
    req.method = "GET";
    (void)req.setTarget("/healthz");
    mux->route(req);
    keep = mux;
  }
  std::shared_ptr<lib::http::ServeMux> keep;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MetricsAnswered(benchmark::State& state) {
  Fixture& f = fixture();
  auto loop = static_cast<unsigned>(state.thread_index());
  for (auto _ : state)
    f.metrics->answered(loop, f.req, 200, 40us);
}
BENCHMARK(BM_MetricsAnswered)->Threads(1)->Threads(2);

void BM_PrometheusCounterAndHistogram(benchmark::State& state) {
  static prometheus::Registry registry;
  static auto& counter =
      prometheus::BuildCounter().Name("c_total").Help("c").Register(registry).Add({});
  static auto& histogram = prometheus::BuildHistogram().Name("h").Help("h").Register(registry).Add(
      {}, prometheus::Histogram::BucketBoundaries{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  for (auto _ : state) {
    counter.Increment();
    histogram.Observe(40e-6);
  }
}
BENCHMARK(BM_PrometheusCounterAndHistogram)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
