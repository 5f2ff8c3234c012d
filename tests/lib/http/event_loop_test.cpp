#include "lib/http/event_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lib::http {
namespace {

using namespace std::chrono_literals;

// A loop running on a thread of its own for as long as the test holds it.
class RunningLoop {
 public:
  RunningLoop() : thread_([this] { loop.run(); }) {}
  ~RunningLoop() {
    loop.stop();
    thread_.join();
  }

  // Runs fn on the loop's thread and waits for it; false when it did not run in time.
  template <class Fn>
  bool onLoop(Fn fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    loop.post([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    return ran.wait_for(5s) == std::future_status::ready;
  }

  std::thread::id threadId() const { return thread_.get_id(); }

  EventLoop loop;

 private:
  std::thread thread_;
};

struct Deadline : Timed {
  int id = 0;
  std::function<void(int)> fired;
  void onTimer() override { fired(id); }
};

TEST(EventLoop, DeadlinesFireInOrderAfterBeingMovedOrCancelled) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<Clock::duration> late;  // how long after its deadline each fired
  std::promise<void> third;
  Deadline d[4];
  for (int i = 0; i < 4; ++i) {
    d[i].id = i;
    d[i].fired = [&](int id) {
      std::lock_guard lk(mu);
      late.push_back(Clock::now() - d[id].when());
      order.push_back(id);
      if (order.size() == 3) third.set_value();
    };
  }
  RunningLoop r;  // last, so that it stops before what its work refers to goes
  ASSERT_TRUE(r.onLoop([&] {
    auto now = Clock::now();
    TimerHeap& timers = r.loop.timers();
    timers.schedule(&d[0], now + 200ms);
    timers.schedule(&d[1], now + 40ms);
    timers.schedule(&d[2], now + 120ms);
    timers.schedule(&d[3], now + 80ms);
    timers.schedule(&d[0], now + 20ms);  // moved ahead of the others
    timers.cancel(&d[3]);
  }));
  ASSERT_EQ(third.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(r.onLoop([] {}));  // anything else due would have fired by now
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto l : late)
    EXPECT_GE(l, Clock::duration::zero());
}

// Posted work wakes a loop that waits with no deadline, however many threads post at once, and
// runs on the loop's thread exactly once.
TEST(EventLoop, WorkPostedFromOtherThreadsWakesTheLoop) {
  std::atomic<int> ran{0};
  std::atomic<int> elsewhere{0};
  std::promise<void> all;
  RunningLoop r;
  ASSERT_TRUE(r.onLoop([] {}));  // running by now
  EXPECT_FALSE(r.loop.inThread());
  constexpr int kThreads = 4, kPosts = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) {
        r.loop.post([&] {
          if (std::this_thread::get_id() != r.threadId() || !r.loop.inThread()) ++elsewhere;
          if (++ran == kThreads * kPosts) all.set_value();
        });
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // let the loop go back to waiting
      }
    });
  }
  for (auto& t : posters)
    t.join();
  ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready) << ran << " ran";
  EXPECT_EQ(elsewhere.load(), 0);
}

// Work the loop's own thread posts, from anywhere in a round, runs in the next round without a
// wake-up, and round-end work runs once, after the round's posted work; a loop that waited for
// a wake-up here would hang the test.
TEST(EventLoop, PostsFromItsOwnThreadAndRoundEndsRunWithoutAWakeUp) {
  std::vector<std::string> seen;
  std::promise<void> done;
  Deadline soon;
  RunningLoop r;
  soon.fired = [&](int) {
    seen.push_back("timer");
    r.loop.post([&] {
      seen.push_back("posted by the timer");
      r.loop.atRoundEnd([&] {
        seen.push_back("second round end");
        done.set_value();
      });
    });
  };
  r.loop.post([&] {
    r.loop.atRoundEnd([&] { seen.push_back("round end"); });
    r.loop.post([&] { seen.push_back("posted by posted work"); });
    r.loop.timers().schedule(&soon, Clock::now());
    seen.push_back("posted");
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(r.onLoop([] {}));
  EXPECT_EQ(seen, (std::vector<std::string>{"posted", "timer", "round end", "posted by posted work",
                                            "posted by the timer", "second round end"}));
}

struct Socket : Watched {
  std::mutex mu;
  std::vector<std::uint32_t> events;
  std::promise<void> peerClosed;
  void onEvents(std::uint32_t ev) override {
    std::lock_guard lk(mu);
    events.push_back(ev);
    if (ev & Ready::kPeerClosed) peerClosed.set_value();
  }
};

TEST(EventLoop, ReportsReadinessOfWatchedDescriptors) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  Socket s;
  RunningLoop r;
  ASSERT_TRUE(r.onLoop(
      [&] { r.loop.watch(fds[0], Ready::kReadable | Ready::kWritable | Ready::kPeerClosed, &s); }));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ::close(fds[1]);
  ASSERT_EQ(s.peerClosed.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(r.onLoop([] {}));
  std::uint32_t all = 0;
  {
    std::lock_guard lk(s.mu);
    for (auto ev : s.events)
      all |= ev;
  }
  EXPECT_TRUE(all & Ready::kReadable);
  EXPECT_TRUE(all & Ready::kWritable);
  ::close(fds[0]);
}

// What the loop owns and lets go of in a round stays alive until the round ends, so that the
// events already fetched for it in that round still find it.
TEST(EventLoop, RetiredObjectsLiveToTheEndOfTheRound) {
  auto obj = std::make_shared<int>(7);
  std::weak_ptr<int> weak = obj;
  bool aliveAfterRetire = false;
  RunningLoop r;
  ASSERT_TRUE(r.onLoop([&] {
    r.loop.adopt(std::move(obj));
    r.loop.retire(weak.lock().get());
    aliveAfterRetire = !weak.expired();
  }));
  ASSERT_TRUE(r.onLoop([] {}));
  EXPECT_TRUE(aliveAfterRetire);
  EXPECT_TRUE(weak.expired());
}

struct Ignored : Watched {
  void onEvents(std::uint32_t) override {}
};

// The kernel refusing the readiness set is not retried: the process says why and stops.
TEST(EventLoopDeathTest, RefusedWatchIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventLoop loop;
        Ignored w;
        loop.watch(-1, Ready::kReadable, &w);
      },
      "http: epoll_ctl: bad file descriptor; the I/O loop cannot go on");
}

}  // namespace
}  // namespace lib::http
