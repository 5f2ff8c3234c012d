#pragma once

// The deadlines of one event loop, in a heap where each entry knows its place, so a deadline
// moves in place rather than leaving a stale entry per request. The loop's thread only.

#include <cstddef>
#include <limits>
#include <vector>

#include "lib/context/context.hpp"
#include "lib/http/thread_owner.hpp"

namespace lib::http {

// Something a loop calls back at a point in time; each has at most one such time pending.
class Timed {
 public:
  virtual void onTimer() = 0;

  bool scheduled() const { return heapIndex_ != kNone; }
  // The pending time; meaningless while !scheduled().
  Clock::time_point when() const { return when_; }

 protected:
  ~Timed() = default;

 private:
  friend class TimerHeap;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  Clock::time_point when_{};
  std::size_t heapIndex_ = kNone;
};

class TimerHeap {
 public:
  // owner: the thread of the loop the heap belongs to; it must outlive the heap.
  explicit TimerHeap(const ThreadOwner& owner) : owner_(owner) {}

  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  // The earliest entry; the heap must not be empty.
  Timed* top() const { return heap_.front(); }

  // Adds t at `at`, or moves it there when it is already in.
  void schedule(Timed* t, Clock::time_point at);
  // Takes t out; nothing when it is not in.
  void cancel(Timed* t);
  // Takes out and returns the earliest entry due by now; null when none is.
  Timed* popDue(Clock::time_point now);

 private:
  bool before(std::size_t a, std::size_t b) const { return heap_[a]->when_ < heap_[b]->when_; }
  void swapAt(std::size_t a, std::size_t b);
  void fix(std::size_t i);

  // Read only by the asserts, which release builds leave out.
  [[maybe_unused]] const ThreadOwner& owner_;
  std::vector<Timed*> heap_;
};

}  // namespace lib::http
