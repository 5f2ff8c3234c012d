#include "lib/http/timer_heap.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace lib::http {
namespace {

using namespace std::chrono_literals;

struct Entry : Timed {
  int id = 0;
  void onTimer() override {}
};

// Everything due by `now`, in the order the heap gives it.
std::vector<int> popAll(TimerHeap& heap, Clock::time_point now) {
  std::vector<int> out;
  while (Timed* t = heap.popDue(now))
    out.push_back(static_cast<Entry*>(t)->id);
  return out;
}

TEST(TimerHeap, FiresInDeadlineOrderAndOnlyWhenDue) {
  const Clock::time_point t0{};
  Entry e[4];
  ThreadOwner owner;
  TimerHeap heap{owner};
  const int at[] = {30, 10, 40, 20};
  for (int i = 0; i < 4; ++i) {
    e[i].id = i;
    heap.schedule(&e[i], t0 + std::chrono::milliseconds(at[i]));
  }
  EXPECT_EQ(static_cast<Entry*>(heap.top())->id, 1);
  EXPECT_EQ(heap.popDue(t0 + 9ms), nullptr);
  EXPECT_EQ(popAll(heap, t0 + 25ms), (std::vector<int>{1, 3}));
  EXPECT_FALSE(e[1].scheduled());
  EXPECT_TRUE(e[0].scheduled());
  EXPECT_EQ(popAll(heap, t0 + 1s), (std::vector<int>{0, 2}));
  EXPECT_TRUE(heap.empty());
}

TEST(TimerHeap, MovedDeadlinesStayOneEntryAndCancelledOnesNeverFire) {
  const Clock::time_point t0{};
  Entry e[5];
  ThreadOwner owner;
  TimerHeap heap{owner};
  for (int i = 0; i < 5; ++i) {
    e[i].id = i;
    heap.schedule(&e[i], t0 + std::chrono::milliseconds(10 * (i + 1)));
  }
  heap.schedule(&e[4], t0 + 5ms);   // earlier than all
  heap.schedule(&e[0], t0 + 45ms);  // later than all but one
  heap.schedule(&e[0], t0 + 45ms);  // the same time again
  EXPECT_EQ(heap.size(), 5u);
  EXPECT_EQ(e[0].when(), t0 + 45ms);
  heap.cancel(&e[2]);
  heap.cancel(&e[2]);  // not in: nothing
  EXPECT_FALSE(e[2].scheduled());
  EXPECT_EQ(heap.size(), 4u);
  EXPECT_EQ(popAll(heap, t0 + 1s), (std::vector<int>{4, 1, 3, 0}));
  heap.schedule(&e[2], t0 + 1ms);  // a cancelled entry can come back
  EXPECT_EQ(popAll(heap, t0 + 1s), (std::vector<int>{2}));
}

// Against a plain ordered model, over many random schedules, moves and cancellations: the heap
// must give the same order whatever position an entry is moved from.
TEST(TimerHeap, AgreesWithAnOrderedModel) {
  const Clock::time_point t0{};
  std::mt19937 rng(7);
  std::vector<Entry> e(200);
  std::map<int, Clock::time_point> model;  // id -> deadline
  ThreadOwner owner;
  TimerHeap heap{owner};
  for (int i = 0; i < 200; ++i)
    e[i].id = i;
  for (int step = 0; step < 5000; ++step) {
    int i = static_cast<int>(rng() % e.size());
    if (rng() % 4 == 0) {
      heap.cancel(&e[i]);
      model.erase(i);
    } else {
      auto at = t0 + std::chrono::milliseconds(rng() % 1000);
      heap.schedule(&e[i], at);
      model[i] = at;
    }
    ASSERT_EQ(heap.size(), model.size());
  }
  Clock::time_point last = t0;
  std::size_t popped = 0;
  while (Timed* t = heap.popDue(t0 + 1s)) {
    auto* entry = static_cast<Entry*>(t);
    ASSERT_TRUE(model.contains(entry->id));
    EXPECT_EQ(entry->when(), model[entry->id]);
    EXPECT_GE(entry->when(), last);
    last = entry->when();
    ++popped;
  }
  EXPECT_EQ(popped, model.size());
}

}  // namespace
}  // namespace lib::http
