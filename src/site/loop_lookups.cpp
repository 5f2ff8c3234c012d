// Lends an event loop to lib::pg::LoopLookups. The loop's thread only.
#include "site/loop_lookups.hpp"

#include "lib/pg/loop_lookups.hpp"

namespace site {

namespace {

// Joins an event loop to the LoopLookups it owns, in both directions. Requests from lookups_ to
// watch a descriptor, set a deadline, run at the round's end or post a function go to the loop;
// readiness, the timer and the round's end come back as calls on lookups_.
class OnLoop final : public lib::pg::LoopPort, public lib::http::Watched, public lib::http::Timed {
 public:
  OnLoop(lib::http::EventLoop& loop, std::shared_ptr<lib::pg::Pool> pool)
      : loop_(loop), lookups_(std::move(pool), *this) {}
  // The timer is registered under this object's address, so it must be cancelled before the object
  // goes.
  ~OnLoop() { loop_.timers().cancel(this); }
  OnLoop(const OnLoop&) = delete;
  OnLoop& operator=(const OnLoop&) = delete;

  void watch(int fd) override {
    using lib::http::Ready;
    loop_.watch(fd, Ready::kReadable | Ready::kWritable | Ready::kPeerClosed, this);
  }
  void atRoundEnd() override {
    loop_.atRoundEnd([this] { lookups_.onRoundEnd(); });
  }
  void wakeAt(lib::Clock::time_point when) override { loop_.timers().schedule(this, when); }
  void post(std::function<void()> fn) override { loop_.post(std::move(fn)); }

  void onEvents(std::uint32_t) override { lookups_.onReady(); }
  void onTimer() override { lookups_.onTimer(); }

 private:
  lib::http::EventLoop& loop_;
  // Declared after loop_, so loop_ is already set when lookups_ is built with *this, and still
  // there while lookups_ is destroyed.
  lib::pg::LoopLookups lookups_;
};

}  // namespace

std::shared_ptr<void> attachLoopLookups(lib::http::EventLoop& loop,
                                        std::shared_ptr<lib::pg::Pool> pool) {
  return std::make_shared<OnLoop>(loop, std::move(pool));
}

}  // namespace site
