#pragma once

// Which thread an object of one thread is on, so that its methods can assert that they are
// called there (the checks cost nothing in release builds). Any thread may ask.

#include <atomic>
#include <thread>

namespace lib::http {

class ThreadOwner {
 public:
  // The calling thread owns from now until leave(): a loop's run().
  void enter() { id_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void leave() { id_.store(std::thread::id(), std::memory_order_relaxed); }

  // Whether the caller is the owner: false while no thread owns.
  bool isOwner() const { return id_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // Whether the caller may touch what is owned: it is the owner, or no thread owns (setting up
  // before a run, tearing down after).
  bool inThread() const {
    const std::thread::id owner = id_.load(std::memory_order_relaxed);
    return owner == std::thread::id() || owner == std::this_thread::get_id();
  }

  // For objects with no run() to mark their thread: the first caller becomes the owner for
  // good; afterwards, whether the caller is it.
  bool claim() {
    std::thread::id seen{};
    const std::thread::id me = std::this_thread::get_id();
    return id_.compare_exchange_strong(seen, me, std::memory_order_relaxed) || seen == me;
  }

 private:
  std::atomic<std::thread::id> id_{};
};

}  // namespace lib::http
