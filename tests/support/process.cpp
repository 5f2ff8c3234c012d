/*
 * Runs a program as a child process and collects its output. The constructor forks and starts a
 * thread that keeps emptying both pipes, so the child does not block on a full one. That thread
 * and the test share the two buffers under mu_. An exit status is stored once wait has reaped the
 * child, and wait joins the thread before returning, so the output is complete by then.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace testsupport {

std::string requireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through dev/test (or dev/stack --name "
                  << "test up and export its variables)";
    return {};
  }
  return v;
}

// Binding port 0 makes the kernel choose an unused port, which getsockname then reports. The
// socket is closed again so that the program under test can bind that number.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold off the end of stream. The copies dup2 makes lose the flag, so the child's own output
  // survives execve.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> envStrings;
  // The child sees this PATH and the given variables, and nothing else from the test's
  // environment.
  envStrings.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  for (const auto& [k, v] : env)
    envStrings.push_back(k + "=" + v);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. Unlike exit, _exit does not run the exit handlers or flush
    // the stdio buffers copied from the test program.
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends had to be closed first: while one is open, the reader never sees the
  // end of that pipe.
  out_ = outPipe[0];
  err_ = errPipe[0];
  reader_ = std::thread([this] { drain(); });
}

// Reads both pipes until the child closes them (it exits, or is killed).
void Process::drain() {
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    // A negative descriptor makes poll skip the entry, so a finished pipe no longer wakes the
    // loop.
    pollfd fds[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well, since the read returning 0 is what marks the pipe as finished.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        (i == 0 ? outBuf_ : errBuf_).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
}

// Copies under the lock, so callers can search the text while the reader goes on appending.
std::string Process::snapshot(const std::string& buf) {
  std::lock_guard lock(mu_);
  return buf;
}

Process::~Process() {
  // An unreaped child is killed before the join below, because the reader ends only when the pipes
  // close.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

void Process::signal(int sig) {
  ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Follows the shell's convention: exit code 3 gives 3, death by signal 9 gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = std::nullopt;
      // The child is already reaped, so this keeps the destructor from killing or waiting for that
      // number again.
      pid_ = -1;
      if (reader_.joinable()) reader_.join();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Everything the child wrote is read once its pipes close.
  if (reader_.joinable()) reader_.join();
  return status_;
}

bool Process::waitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches before checking the time, so text that is already there is found even with a time-out
  // of zero.
  while (snapshot(outBuf_).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Process::stdoutText() {
  return snapshot(outBuf_);
}

std::string Process::stderrText() {
  return snapshot(errBuf_);
}

std::vector<std::string> Process::stdoutLines() {
  std::vector<std::string> lines;
  std::istringstream in(stdoutText());
  // A last line without a newline is returned too.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace testsupport
