// One event loop's deadlines: the loop's thread only.
#include "lib/http/timer_heap.hpp"

#include <cassert>
#include <utility>

namespace lib::http {

void TimerHeap::schedule(Timed* t, Clock::time_point at) {
  assert(owner_.inThread());
  t->when_ = at;
  if (t->heapIndex_ == Timed::kNone) {
    t->heapIndex_ = heap_.size();
    heap_.push_back(t);
  }
  fix(t->heapIndex_);
}

void TimerHeap::cancel(Timed* t) {
  assert(owner_.inThread());
  std::size_t i = t->heapIndex_;
  if (i == Timed::kNone) return;
  t->heapIndex_ = Timed::kNone;
  Timed* last = heap_.back();
  heap_.pop_back();
  if (i < heap_.size()) {
    heap_[i] = last;
    last->heapIndex_ = i;
    fix(i);
  }
}

Timed* TimerHeap::popDue(Clock::time_point now) {
  assert(owner_.inThread());
  if (heap_.empty() || heap_.front()->when_ > now) return nullptr;
  Timed* t = heap_.front();
  cancel(t);
  return t;
}

void TimerHeap::swapAt(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->heapIndex_ = a;
  heap_[b]->heapIndex_ = b;
}

// Restores the heap around i after its entry changed: up while it is earlier than its parent,
// else down while a child is earlier.
void TimerHeap::fix(std::size_t i) {
  while (i > 0 && before(i, (i - 1) / 2)) {
    swapAt(i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
  for (;;) {
    std::size_t least = i;
    for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap_.size(); ++c) {
      if (before(c, least)) least = c;
    }
    if (least == i) return;
    swapAt(i, least);
    i = least;
  }
}

}  // namespace lib::http
