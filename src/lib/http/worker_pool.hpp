#pragma once

// The threads that run handlers which may block, fed from a queue. Any thread may submit and
// stop.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lib::http {

// For the server's own threads, workers and I/O: none dies of a write to a closed socket
// (sendfile has no MSG_NOSIGNAL); the signal stays pending on the thread, harmlessly.
void blockSigpipe();

// Names the calling thread for ps, top -H and profilers; the kernel keeps 15 bytes of it.
void nameThread(const std::string& name);

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads named name-0, name-1, ...
  void start(unsigned threads, const std::string& name);
  // Queues job; after stop() it is dropped instead.
  void submit(std::function<void()> job);
  // Waits for the jobs running; those still queued are dropped.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

}  // namespace lib::http
