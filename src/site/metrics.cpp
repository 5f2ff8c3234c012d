// The metrics: per-loop shards of plain atomics for requests and connections, Prometheus
// counters for sign-ins and refusals, and pool and process figures gathered at scrape time.
#include "site/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "lib/http/thread_owner.hpp"
#include "site/process_stats.hpp"

namespace site {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Upper bounds of the latency buckets, in seconds and in nanoseconds for the hot path.
constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// Derived from kBounds at compile time, so the bounds that answered compares with and those the
// scrape prints cannot drift apart. The cast cuts off fractions, hence the added 0.5: 0.0025 s
// becomes 2500000 ns even if the product falls just short of it.
constexpr std::array<std::int64_t, kBounds.size()> kBoundNanos = [] {
  std::array<std::int64_t, kBounds.size()> out{};
  for (std::size_t i = 0; i < kBounds.size(); ++i)
    out[i] = static_cast<std::int64_t>(kBounds[i] * 1e9 + 0.5);
  return out;
}();
// Indexed by the status's first digit less one, so 404 is counted at index 3, "4xx".
constexpr std::array<const char*, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr const char* kUnmatched = "unmatched";

// One writer per shard (the loop's thread), so a relaxed load and store is a whole increment
// and costs no locked instruction; readers see each value whole.
void bump(std::atomic<std::uint64_t>& a, std::uint64_t by = 1) {
  a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Relaxed order suffices because each count stands by itself. A scrape during traffic may thus
// catch a request in its status class but not yet in its latency bucket.
std::uint64_t read(const std::atomic<std::uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

// One route's counts on one loop. Aligned so that two loops never share a cache line.
struct alignas(64) RouteCounts {
  std::array<std::atomic<std::uint64_t>, kClasses.size()> byClass{};
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets{};  // last: above all
  std::atomic<std::uint64_t> sumNanos{0};
};

// The counts of one I/O loop. routes gets its full length here and must keep it: atomics can be
// neither copied nor moved, so the vector cannot grow later. The connection counts start on a
// cache line of their own, away from the vector's header, which is read for every answer.
struct alignas(64) LoopShard {
  explicit LoopShard(std::size_t n) : routes(n) {}
  // Whether the caller is the shard's one writer: the first thread that counts on it.
  bool writerHere() { return writer.claim(); }

  std::vector<RouteCounts> routes;  // by route index; the last: unmatched
  alignas(64) std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> closed{0};
  lib::http::ThreadOwner writer;
};

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Fills the gauge member alone. The serializer picks the member to print by the family's type, so
// this belongs in Gauge families and counter() in Counter families.
ClientMetric gauge(double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

ClientMetric counter(double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  return m;
}

double seconds(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count()) / 1e9;
}

}  // namespace

// Two kinds of state live here. The routes, pools, client and shard list are plain members without
// a lock, so they must be complete before loops count or a scrape runs. What changes afterwards is
// the atomics in the shards and the counters of the registry.
struct Metrics::Impl {
  // Set up before serving.
  std::shared_ptr<const lib::http::ServeMux> mux;
  // In the order of the mux's patterns(), since routeIndex's result is used directly as an index
  // into the shards' counts and the name is looked up here at the same position.
  std::vector<std::string> routes;  // patterns by index
  std::vector<std::pair<std::string, std::shared_ptr<lib::pg::Pool>>> pgPools;
  std::shared_ptr<lib::redis::Client> redis;
  // Held by pointer so that a shard stays where it is while the list grows.
  std::vector<std::unique_ptr<LoopShard>> shards;  // by loop; made by attach

  // Owns the counters that signIns and refusals point to, so those pointers last as long as this
  // object.
  prometheus::Registry registry;
  std::array<std::array<prometheus::Counter*, auth::kSignInOutcomes>, auth::kSignInMethods>
      signIns{};
  std::array<prometheus::Counter*, auth::kLimits> refusals{};

  // Creates the counter of every method, outcome and budget up front. Each series then shows as 0
  // before its first event, and counting is one array lookup with no search by label.
  Impl() {
    auto& sign = prometheus::BuildCounter()
                     .Name("site_sign_ins_total")
                     .Help(
                         "Sign-in finishes by method (passkey, totp) and outcome (success, "
                         "failure, rate_limited, error).")
                     .Register(registry);
    // The loop numbers are cast to the enums, and signIn later uses the enum values as indexes, so
    // both enums must run from 0 without gaps up to their counts.
    for (int m = 0; m < auth::kSignInMethods; ++m) {
      for (int o = 0; o < auth::kSignInOutcomes; ++o) {
        signIns[m][o] =
            &sign.Add({{"method", std::string(auth::Name(static_cast<auth::SignInMethod>(m)))},
                       {"outcome", std::string(auth::Name(static_cast<auth::SignInOutcome>(o)))}});
      }
    }
    auto& refused = prometheus::BuildCounter()
                        .Name("site_rate_limit_refusals_total")
                        .Help("Requests refused with 429 by a rate-limit budget.")
                        .Register(registry);
    for (int l = 0; l < auth::kLimits; ++l) {
      refusals[l] =
          &refused.Add({{"budget", std::string(auth::Name(static_cast<auth::Limit>(l)))}});
    }
  }

  // Adds up the shards at scrape time, so the loops share no counter while they serve. Before
  // attach there are no shards, and the request and connection families are left out entirely.
  void collectRequests(std::vector<MetricFamily>& out) const {
    if (shards.empty()) return;
    auto requests =
        family("site_http_requests_total",
               "HTTP requests answered, by route pattern and status class.", MetricType::Counter);
    auto latency = family("site_http_request_duration_seconds",
                          "Time from a request's head read to its answer ready to send, by route "
                          "pattern.",
                          MetricType::Histogram);
    // Runs one past the last pattern on purpose: that extra slot holds the requests no route
    // matched.
    for (std::size_t i = 0; i <= routes.size(); ++i) {
      const std::string& route = i < routes.size() ? routes[i] : std::string(kUnmatched);
      std::array<std::uint64_t, kClasses.size()> byClass{};
      std::array<std::uint64_t, kBounds.size() + 1> buckets{};
      std::uint64_t sumNanos = 0;
      for (const auto& shard : shards) {
        const RouteCounts& c = shard->routes[i];
        for (std::size_t k = 0; k < byClass.size(); ++k)
          byClass[k] += read(c.byClass[k]);
        for (std::size_t k = 0; k < buckets.size(); ++k)
          buckets[k] += read(c.buckets[k]);
        sumNanos += read(c.sumNanos);
      }
      for (std::size_t k = 0; k < byClass.size(); ++k) {
        // Classes with no requests are left out, which keeps a scrape short when there are many
        // routes.
        if (byClass[k] == 0) continue;
        requests.metric.push_back(
            counter(static_cast<double>(byClass[k]), {{"route", route}, {"code", kClasses[k]}}));
      }
      // The shards count each request in one bucket, while Prometheus wants running totals: counts
      // of 3, 0, 2 go out as 3, 3, 5. The last bucket, bounded by infinity, therefore equals the
      // sample count.
      std::uint64_t count = 0;
      ClientMetric h;
      h.label = {{"route", route}};
      for (std::size_t k = 0; k < buckets.size(); ++k) {
        count += buckets[k];
        h.histogram.bucket.push_back(
            {.cumulative_count = count,
             .upper_bound =
                 k < kBounds.size() ? kBounds[k] : std::numeric_limits<double>::infinity()});
      }
      if (count == 0) continue;
      h.histogram.sample_count = count;
      h.histogram.sample_sum = static_cast<double>(sumNanos) / 1e9;
      latency.metric.push_back(std::move(h));
    }
    std::uint64_t opened = 0, closed = 0;
    // Closings first: a connection counted closed was counted open before, so open never
    // reads below zero.
    for (const auto& shard : shards)
      closed += read(shard->closed);
    for (const auto& shard : shards)
      opened += read(shard->opened);
    auto open =
        family("site_http_connections_open", "Client connections open now.", MetricType::Gauge);
    // The subtraction is unsigned, so a closed total above the opened one would show as a huge
    // number; hence the order of the two loops above.
    open.metric.push_back(gauge(static_cast<double>(opened - closed)));
    auto accepted =
        family("site_http_connections_total", "Client connections accepted.", MetricType::Counter);
    accepted.metric.push_back(counter(static_cast<double>(opened)));
    out.push_back(std::move(requests));
    out.push_back(std::move(latency));
    out.push_back(std::move(open));
    out.push_back(std::move(accepted));
  }

  // Takes one stats() snapshot per pool and spreads it over the families. The families are made
  // outside the loop because the text format wants all series of one name together under a single
  // header; the pool label tells them apart.
  void collectPools(std::vector<MetricFamily>& out) const {
    if (!pgPools.empty()) {
      auto conns = family("site_pg_pool_connections",
                          "PostgreSQL connections held by a pool, by state (idle, in_use).",
                          MetricType::Gauge);
      auto max = family("site_pg_pool_max_connections",
                        "The most connections a PostgreSQL pool opens.", MetricType::Gauge);
      auto waits =
          family("site_pg_pool_waits_total", "Calls that waited for a free PostgreSQL connection.",
                 MetricType::Counter);
      auto waited =
          family("site_pg_pool_wait_seconds_total",
                 "Time calls spent waiting for a free PostgreSQL connection.", MetricType::Counter);
      auto errors = family("site_pg_pool_errors_total",
                           "PostgreSQL calls failed without the server refusing the statement: "
                           "no connection, a lost connection, a deadline passed.",
                           MetricType::Counter);
      for (const auto& [name, pool] : pgPools) {
        auto s = pool->stats();
        conns.metric.push_back(gauge(s.idle, {{"pool", name}, {"state", "idle"}}));
        conns.metric.push_back(gauge(s.inUse, {{"pool", name}, {"state", "in_use"}}));
        max.metric.push_back(gauge(s.maxConns, {{"pool", name}}));
        waits.metric.push_back(counter(static_cast<double>(s.waits), {{"pool", name}}));
        waited.metric.push_back(counter(seconds(s.waited), {{"pool", name}}));
        errors.metric.push_back(counter(static_cast<double>(s.errors), {{"pool", name}}));
      }
      // Goes through pointers because the elements of an initializer list are const: listing the
      // families themselves would copy them.
      for (auto* f : {&conns, &max, &waits, &waited, &errors})
        out.push_back(std::move(*f));
    }
    // There is a single Redis client, so its series carry no pool label.
    if (redis) {
      auto s = redis->stats();
      auto conns = family("site_redis_pool_connections",
                          "Redis connections held by the client, by state (idle, in_use).",
                          MetricType::Gauge);
      conns.metric.push_back(gauge(s.idle, {{"state", "idle"}}));
      conns.metric.push_back(gauge(s.inUse, {{"state", "in_use"}}));
      auto max = family("site_redis_pool_max_connections",
                        "The most connections the Redis client opens.", MetricType::Gauge);
      max.metric.push_back(gauge(s.maxConns));
      auto waits = family("site_redis_pool_waits_total",
                          "Commands that waited for a free Redis connection.", MetricType::Counter);
      waits.metric.push_back(counter(static_cast<double>(s.waits)));
      auto waited =
          family("site_redis_pool_wait_seconds_total",
                 "Time commands spent waiting for a free Redis connection.", MetricType::Counter);
      waited.metric.push_back(counter(seconds(s.waited)));
      auto errors = family("site_redis_pool_errors_total",
                           "Redis commands failed without an answer: no connection, a lost "
                           "connection, a time-out.",
                           MetricType::Counter);
      errors.metric.push_back(counter(static_cast<double>(s.errors)));
      for (auto* f : {&conns, &max, &waits, &waited, &errors})
        out.push_back(std::move(*f));
    }
  }

  // When the process figures cannot be read they are left out, and the rest of the scrape still
  // goes ahead.
  static void collectProcess(std::vector<MetricFamily>& out) {
    auto s = readProcessStats();
    if (!s) return;
    auto one = [&](const char* name, const char* help, MetricType type, double v) {
      auto f = family(name, help, type);
      f.metric.push_back(type == MetricType::Counter ? counter(v) : gauge(v));
      out.push_back(std::move(f));
    };
    one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, s->cpuSeconds);
    one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        s->residentBytes);
    one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        s->virtualBytes);
    one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::Gauge, s->startTimeSeconds);
    one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, s->openFds);
    one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        s->maxFds);
  }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
Metrics::~Metrics() = default;

lib::Result<std::shared_ptr<Metrics>> Metrics::New() {
  // prometheus-cpp reports a bad name or label by throwing; ours are constants, but the edge
  // is here.
  try {
    return std::shared_ptr<Metrics>(new Metrics());
  } catch (const std::exception& e) {
    return lib::fail(std::string("metrics: ") + e.what());
  }
}

// Must come before attach, which sizes the shards by the number of routes; a list changed later
// would no longer fit them. The patterns are taken before mux is moved from.
void Metrics::watchRoutes(std::shared_ptr<const lib::http::ServeMux> mux) {
  assert(impl_->shards.empty());
  impl_->routes = mux->patterns();
  impl_->mux = std::move(mux);
}

// name becomes the pool label, so it has to differ between pools; two alike would give two series
// with the same identity.
void Metrics::watchPostgres(std::string name, std::shared_ptr<lib::pg::Pool> pool) {
  impl_->pgPools.emplace_back(std::move(name), std::move(pool));
}

void Metrics::watchRedis(std::shared_ptr<lib::redis::Client> client) {
  impl_->redis = std::move(client);
}

// Called once, after watchRoutes and before any loop counts. With 12 routes each shard gets 13
// slots, index 12 being the one for unmatched requests. The loop numbers passed to answered,
// opened and closed must be below ioThreads.
void Metrics::attach(unsigned ioThreads) {
  assert(impl_->shards.empty());
  for (unsigned i = 0; i < ioThreads; ++i)
    impl_->shards.push_back(std::make_unique<LoopShard>(impl_->routes.size() + 1));
}

// Runs for each answer on the loop's own thread, and so takes no lock and touches that loop's
// shard alone. The increments are split into a load and a store, so a second thread counting on
// the same shard would lose some; the assert is there to catch that.
void Metrics::answered(unsigned loop, const lib::http::Request& r, int status,
                       std::chrono::steady_clock::duration elapsed) {
  Impl& m = *impl_;
  assert(m.shards[loop]->writerHere());
  // Without a mux, or when routeIndex gives a negative number, the request goes to the last slot.
  int index = m.mux ? m.mux->routeIndex(r) : -1;
  RouteCounts& c = m.shards[loop]->routes[index < 0 ? m.routes.size() : std::size_t(index)];
  // The clamp keeps the index within kClasses whatever the status: 204 gives 1, "2xx"; 0 gives 0,
  // "1xx"; 700 gives 4, "5xx".
  int cls = std::clamp(status / 100, 1, 5) - 1;
  bump(c.byClass[static_cast<std::size_t>(cls)]);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Finds the first bound that is not below the time. 3 ms is 3000000 ns: it passes 500000,
  // 1000000 and 2500000 and stops at 5000000, so b is 3. A time equal to a bound stays in that
  // bucket, as Prometheus bounds are inclusive. Above 10 s the loop runs out and b is 14, the
  // extra last bucket.
  std::size_t b = 0;
  while (b < kBoundNanos.size() && nanos > kBoundNanos[b])
    ++b;
  bump(c.buckets[b]);
  // A negative time is added as 0, since converting it to unsigned would wreck the sum.
  bump(c.sumNanos, static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0)));
}

// Pairs with closed: call it when a connection is accepted, before closed for that connection, as
// the open gauge is the difference of the two totals.
void Metrics::opened(unsigned loop) {
  assert(impl_->shards[loop]->writerHere());
  bump(impl_->shards[loop]->opened);
}

void Metrics::closed(unsigned loop) {
  assert(impl_->shards[loop]->writerHere());
  bump(impl_->shards[loop]->closed);
}

// Unlike the shard counts, these counters may be raised from any thread, because a prometheus-cpp
// counter increments atomically.
void Metrics::signIn(auth::SignInMethod method, auth::SignInOutcome outcome) {
  impl_->signIns[static_cast<std::size_t>(method)][static_cast<std::size_t>(outcome)]->Increment();
}

void Metrics::rateLimited(auth::Limit limit) {
  impl_->refusals[static_cast<std::size_t>(limit)]->Increment();
}

// Collects afresh on each call: requests and connections, then the registry's counters, pools and
// process figures. An exception from collecting or serializing comes back as an error and does not
// reach the server.
lib::Result<std::string> Metrics::render() const {
  try {
    std::vector<MetricFamily> families;
    impl_->collectRequests(families);
    for (auto& f : impl_->registry.Collect())
      families.push_back(std::move(f));
    impl_->collectPools(families);
    Impl::collectProcess(families);
    return prometheus::TextSerializer().Serialize(families);
  } catch (const std::exception& e) {
    return lib::fail(std::string("metrics: ") + e.what());
  }
}

void Metrics::serve(lib::http::ResponseWriter& w, lib::http::Request&) const {
  // The whole text is made before any header is set, so a failure can still be answered with a
  // 500.
  auto text = render();
  if (!text) {
    lib::http::error(w, text.error().text(), 500);
    return;
  }
  w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  // Keeps caches from handing a scraper old figures.
  w.header().set("Cache-Control", "no-store");
  w.write(*text);
}

}  // namespace site
