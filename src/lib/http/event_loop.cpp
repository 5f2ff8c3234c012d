// One I/O thread's event loop: post() and stop() from any thread, the rest on the loop's.
#include "lib/http/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>

namespace lib::http {

namespace {

// The longest single wait; deadlines further out are simply waited for again.
constexpr std::int64_t kMaxWaitMs = 60000;

}  // namespace

EventLoop::EventLoop() {
  if (int err = set_.error(); err != 0) {
    err_ = err;
    return;
  }
  wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_) {
    err_ = errno;
    return;
  }
  // The null tag marks the wake-up descriptor.
  set_.add(wakeFd_.get(), Ready::kReadable, nullptr);
}

bool EventLoop::inThread() const {
  return owner_.inThread();
}

void EventLoop::watch(int fd, std::uint32_t interest, Watched* w) {
  assert(inThread());
  set_.add(fd, interest, w);
}

void EventLoop::post(std::function<void()> fn) {
  // The loop's own thread looks at the posted work before it waits again.
  const bool here = owner_.isOwner();
  bool first;
  {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
    first = !here && !wakeSent_;
    if (!here) wakeSent_ = true;
  }
  if (here) postedHere_ = true;
  // One wake-up covers everything posted until the loop takes the batch.
  if (first) wake();
}

void EventLoop::atRoundEnd(std::function<void()> fn) {
  assert(inThread());
  roundEnd_.push_back(std::move(fn));
}

void EventLoop::stop() {
  stopping_ = true;
  wake();
}

void EventLoop::adopt(std::shared_ptr<void> obj) {
  assert(inThread());
  const void* key = obj.get();
  owned_.emplace(key, std::move(obj));
}

void EventLoop::retire(const void* key) {
  assert(inThread());
  auto it = owned_.find(key);
  if (it == owned_.end()) return;
  retired_.push_back(std::move(it->second));
  owned_.erase(it);
}

void EventLoop::run() {
  owner_.enter();
  while (!stopping_.load()) {
    for (const EpollSet::Event& ev : set_.wait(waitMs())) {
      if (ev.tag == nullptr) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_.get(), &count, sizeof count);
        continue;
      }
      static_cast<Watched*>(ev.tag)->onEvents(ev.ready);
    }
    runPosted();
    auto now = Clock::now();
    while (Timed* t = timers_.popDue(now))
      t->onTimer();
    runRoundEnd();
    retired_.clear();
  }
  owner_.leave();
}

int EventLoop::waitMs() const {
  if (postedHere_ || !roundEnd_.empty()) return 0;
  if (timers_.empty()) return -1;
  auto wait = timers_.top()->when() - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  return static_cast<int>(
      std::min(std::chrono::ceil<std::chrono::milliseconds>(wait).count(), kMaxWaitMs));
}

void EventLoop::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wakeFd_.get(), &one, sizeof one);
}

void EventLoop::runPosted() {
  std::vector<std::function<void()>> batch;
  postedHere_ = false;
  {
    std::lock_guard lk(mu_);
    batch.swap(posted_);
    wakeSent_ = false;
  }
  for (auto& fn : batch)
    fn();
}

void EventLoop::runRoundEnd() {
  // What these start belongs to the next round.
  std::vector<std::function<void()>> batch;
  batch.swap(roundEnd_);
  for (auto& fn : batch)
    fn();
}

}  // namespace lib::http
