#pragma once

// The timed loop the baseline programs share: several threads repeat one step as fast as it
// goes, a warm-up first, and the latencies of the steps started inside the window are kept.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

struct LoopResult {
  bool failed = false;            // a step failed; the loop stopped there
  std::vector<double> latencies;  // ms, sorted
  double seconds = 0;             // the window, or longer when the last steps ran past it
};

// step returns false on failure. Every thread runs it until the window ends.
inline LoopResult runClosedLoop(int threads, double warmup, double seconds,
                                const std::function<bool()>& step) {
  using Clock = std::chrono::steady_clock;
  auto measureFrom = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(warmup));
  auto end = measureFrom +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<bool> failed{false};
  std::mutex mu;
  LoopResult result;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<double> mine;
      while (!failed) {
        auto t0 = Clock::now();
        if (t0 >= end) break;
        if (!step()) {
          failed = true;
          break;
        }
        auto t1 = Clock::now();
        // Counted when it started inside the window, as wrk counts requests.
        if (t0 >= measureFrom) {
          mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      }
      std::lock_guard lock(mu);
      result.latencies.insert(result.latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& w : workers)
    w.join();
  result.failed = failed;
  std::sort(result.latencies.begin(), result.latencies.end());
  result.seconds = std::chrono::duration<double>(std::max(Clock::now(), end) - measureFrom).count();
  return result;
}

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// One line in the form bench/run reads: "<unit>=N seconds=S rate=R p50_ms=X p99_ms=Y".
inline void printResult(const char* unit, const LoopResult& r) {
  std::printf("%s=%zu seconds=%.2f rate=%.2f p50_ms=%.2f p99_ms=%.2f\n", unit, r.latencies.size(),
              r.seconds, static_cast<double>(r.latencies.size()) / r.seconds,
              percentile(r.latencies, 0.50), percentile(r.latencies, 0.99));
}

}  // namespace bench
