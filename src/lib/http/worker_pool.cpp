// The pool of handler threads: any thread submits and stops.
#include "lib/http/worker_pool.hpp"

#include <pthread.h>
#include <signal.h>

namespace lib::http {

// With the signal blocked, a write to a closed socket fails with EPIPE instead of killing the
// process.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void nameThread(const std::string& name) {
  // Linux refuses names over 15 characters, so they are cut: "myservice-work-12" shows as
  // "myservice-work-".
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void WorkerPool::start(unsigned threads, const std::string& name) {
  std::lock_guard lk(mu_);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name = name + "-" + std::to_string(i)] {
      nameThread(name);
      run();
    });
  }
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      job = nullptr;
    }
  }
  // After stop the job is dropped here, outside the lock, releasing what it holds.
  if (!job) cv_.notify_one();
}

// Running jobs are finished, queued ones dropped. A job must not call this, since its thread would
// join itself. stopping_ stays set, so threads started later end at once.
void WorkerPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    t.join();
  // dropped is declared before this lock and so outlives it: what the jobs hold is released with
  // mu_ free.
  std::lock_guard lk(mu_);
  dropped.swap(jobs_);
}

void WorkerPool::run() {
  blockSigpipe();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace lib::http
