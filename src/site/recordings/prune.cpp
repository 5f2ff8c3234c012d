// The recordings pruner's thread: a pass at start and then every interval, in batches, each
// statement under its own deadline so that a stuck database cannot hold shutdown for long.
#include "site/recordings/prune.hpp"

#include <pthread.h>

namespace site::recordings {
namespace {

// One statement's bound: a stuck database must not hold shutdown for long.
constexpr std::chrono::seconds kStatementTimeout{30};

}  // namespace

Pruner::Pruner(std::shared_ptr<const Store> store, lib::log::LoggerPtr log, Options opts)
    : store_(std::move(store)), log_(std::move(log)), opts_(opts) {}

void Pruner::start() {
  if (opts_.keepDays <= 0 || thread_.joinable()) return;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rec-prune");
    loop();
  });
}

void Pruner::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

lib::Result<std::int64_t> Pruner::pruneOnce() {
  if (opts_.keepDays <= 0) return 0;
  auto cutoff = std::chrono::system_clock::now() - std::chrono::days(opts_.keepDays);
  std::int64_t total = 0;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    auto ctx = lib::Context::background().withTimeout(kStatementTimeout);
    auto n = store_->pruneBatch(ctx, cutoff, opts_.batch);
    if (!n) return lib::fail(n.error());
    total += *n;
    if (*n < opts_.batch) break;
  }
  return total;
}

void Pruner::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    auto n = pruneOnce();
    if (!n) {
      log_->warn("recordings: prune failed", {{"error", n.error()}});
    } else if (*n > 0) {
      log_->info("recordings: pruned old runs", {{"runs", *n}, {"keep_days", opts_.keepDays}});
    }
    lock.lock();
    cv_.wait_for(lock, opts_.interval, [this] { return stopping_; });
  }
}

}  // namespace site::recordings
