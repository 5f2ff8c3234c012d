#pragma once

// One I/O thread's event loop: readiness (epoll backend), deadlines, work posted from elsewhere.
// post() and stop() from any thread; the rest on the loop's thread (inThread()).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/http/epoll_set.hpp"
#include "lib/http/thread_owner.hpp"
#include "lib/http/timer_heap.hpp"
#include "lib/os/unique_fd.hpp"

namespace lib::http {

// Something in a loop's readiness set.
class Watched {
 public:
  // events: the Ready bits reported.
  virtual void onEvents(std::uint32_t events) = 0;

 protected:
  ~Watched() = default;
};

class EventLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The errno of a loop that could not be built; 0 when it works.
  int error() const { return err_; }

  // Whether the caller may touch what this loop owns: it is the loop's thread, or no thread
  // runs the loop.
  bool inThread() const;

  // Watches fd, edge-triggered, for the Ready bits in interest; w hears of them until fd is
  // closed. w must outlive its place in the set (see retire).
  void watch(int fd, std::uint32_t interest, Watched* w);

  TimerHeap& timers() { return timers_; }

  // Runs fn on the loop's thread in the current or next round. Any thread; from the loop's own
  // thread it costs no wake-up.
  void post(std::function<void()> fn);
  // Runs fn once at the end of the current round, after its events, posted work and deadlines:
  // the place to send what the round gathered.
  void atRoundEnd(std::function<void()> fn);
  // run() returns after the current round. Any thread.
  void stop();

  // Keeps obj alive while it belongs to this loop.
  void adopt(std::shared_ptr<void> obj);
  // Lets go of an adopted object at the end of the current round, so that the events already
  // fetched in this round still find it alive.
  void retire(const void* key);

  // Rounds of: wait for readiness or the next deadline, deliver the events, run posted work,
  // fire the deadlines due. Until stop().
  void run();

 private:
  void wake();
  void runPosted();
  void runRoundEnd();
  int waitMs() const;

  ThreadOwner owner_;
  EpollSet set_{owner_};
  os::UniqueFd wakeFd_;
  int err_ = 0;
  std::atomic<bool> stopping_{false};
  TimerHeap timers_{owner_};
  std::unordered_map<const void*, std::shared_ptr<void>> owned_;
  std::vector<std::shared_ptr<void>> retired_;
  std::vector<std::function<void()>> roundEnd_;
  bool postedHere_ = false;  // work posted by the loop's thread since the last batch was taken

  std::mutex mu_;
  std::vector<std::function<void()>> posted_;  // guarded by mu_
  bool wakeSent_ = false;                      // guarded by mu_
};

}  // namespace lib::http
