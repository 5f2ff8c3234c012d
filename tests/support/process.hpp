#pragma once

// Test support: run a program as a child process, with its output drained as it comes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The value of a required environment variable; fails the calling test when unset.
std::string requireEnv(const char* name);

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int freePort();

class Process {
 public:
  // Starts path with args and exactly env as its environment (plus PATH). stdout and stderr are
  // drained by a thread of their own, so a chatty child never blocks on a full pipe.
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status, or nullopt if still running after timeout (then it is killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Reads output until a stdout line contains needle or timeout passes.
  bool waitForStdout(const std::string& needle, std::chrono::milliseconds timeout);
  std::string stdoutText();
  std::string stderrText();
  std::vector<std::string> stdoutLines();

 private:
  void drain();
  std::string snapshot(const std::string& buf);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::mutex mu_;
  std::string outBuf_;
  std::string errBuf_;
  std::thread reader_;
  std::optional<int> status_;
};

}  // namespace testsupport
