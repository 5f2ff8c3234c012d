#pragma once

// Drops recordings older than the kept number of days, on a thread of its own: once at start and
// then every interval, in batches of recordings so that no statement holds its locks for long. Its
// own thread only; start and stop from the thread that owns it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/log/log.hpp"
#include "site/recordings/store.hpp"

namespace site::recordings {

class Pruner {
 public:
  struct Options {
    int keepDays = 90;  // 0: keep forever, and no thread is started
    std::chrono::milliseconds interval = std::chrono::hours(1);
    std::int64_t batch = 500;  // recordings per statement
  };

  Pruner(std::shared_ptr<const Store> store, lib::log::LoggerPtr log, Options opts);
  ~Pruner() { stop(); }
  Pruner(const Pruner&) = delete;
  Pruner& operator=(const Pruner&) = delete;

  void start();
  // Waits for a batch under way to finish.
  void stop();

  // One full pass: batches until fewer than a batch were old enough; the recordings removed.
  lib::Result<std::int64_t> pruneOnce();

 private:
  void loop();

  std::shared_ptr<const Store> store_;
  lib::log::LoggerPtr log_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace site::recordings
