// The database side of one telemetry upload, without HTTP: the run row, then its event rows in
// one pipelined batch, repeated by several threads for a fixed time.
//
//   bench_telemetry_batch DSN USER_ID EVENTS_FILE SECONDS WARMUP_SECONDS THREADS
//
// EVENTS_FILE holds one event's JSON text per line; event i carries frame i. Prints one line:
//   batches=N seconds=S rate=R p50_ms=X p99_ms=Y
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "closed_loop.hpp"
#include "lib/pg/pg.hpp"

namespace {

std::vector<lib::pg::Statement> rowsFor(std::int64_t runID,
                                        const std::vector<std::string>& events) {
  std::vector<lib::pg::Statement> batch;
  batch.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto seq = static_cast<std::int64_t>(i);
    batch.push_back(
        {"INSERT INTO debug_rows (run_id, seq, kind, frame, data) VALUES "
         "($1, $2, 'event', $3, $4)",
         {runID, seq, seq, events[i]}});
  }
  return batch;
}

// One upload's worth of statements; false on any database error.
bool upload(lib::pg::Pool& pool, std::int64_t userID, const std::vector<std::string>& events) {
  auto ctx = lib::Context::background().withTimeout(std::chrono::seconds(30));
  auto run =
      pool.queryRow(ctx, "INSERT INTO debug_runs (user_id, demo) VALUES ($1, $2) RETURNING id",
                    {userID, "bench"});
  if (!run) {
    std::fprintf(stderr, "insert run: %s\n", run.error().text().c_str());
    return false;
  }
  if (auto st = pool.batch(ctx, rowsFor(run->int64(0), events)); !st) {
    std::fprintf(stderr, "insert rows: %s\n", st.error().text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: bench_telemetry_batch DSN USER_ID EVENTS_FILE SECONDS WARMUP THREADS\n");
    return 2;
  }
  std::int64_t userID = std::atoll(argv[2]);
  double seconds = std::atof(argv[4]);
  double warmup = std::atof(argv[5]);
  int threads = std::max(1, std::atoi(argv[6]));

  std::vector<std::string> events;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) events.push_back(line);
  }
  if (events.empty()) {
    std::fprintf(stderr, "no events in %s\n", argv[3]);
    return 2;
  }

  auto pool = lib::pg::Pool::create(argv[1], {.maxConns = threads});
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().text().c_str());
    return 1;
  }

  auto result = bench::runClosedLoop(threads, warmup, seconds,
                                     [&] { return upload(**pool, userID, events); });
  (*pool)->close();
  if (result.failed) return 1;
  bench::printResult("batches", result);
  return 0;
}
