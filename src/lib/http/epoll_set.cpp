// The event loop's epoll backend: the loop's thread only.
#include "lib/http/epoll_set.hpp"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/http/server_log.hpp"

namespace lib::http {

namespace {

// Retrying cannot mend what fails here, and a loop that cannot wait serves nobody: say why and
// stop the process, so that its supervisor starts a fresh one.
[[noreturn]] void fatal(const char* call, int err) {
  logLine(std::string("http: ") + call + ": " + errnoText(err) + "; the I/O loop cannot go on");
  std::abort();
}

}  // namespace

EpollSet::EpollSet(const ThreadOwner& owner)
    : owner_(owner), fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!fd_) err_ = errno;
}

void EpollSet::add(int fd, std::uint32_t interest, void* tag) {
  assert(owner_.inThread());
  epoll_event ev{};
  ev.events = EPOLLET;
  if (interest & Ready::kReadable) ev.events |= EPOLLIN;
  if (interest & Ready::kWritable) ev.events |= EPOLLOUT;
  if (interest & Ready::kPeerClosed) ev.events |= EPOLLRDHUP;
  ev.data.ptr = tag;
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) fatal("epoll_ctl", errno);
}

std::span<const EpollSet::Event> EpollSet::wait(int timeoutMs) {
  assert(owner_.isOwner());
  int n = ::epoll_wait(fd_.get(), raw_.data(), kBatch, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return {};
    fatal("epoll_wait", errno);
  }
  for (int i = 0; i < n; ++i) {
    std::uint32_t e = raw_[i].events, ready = 0;
    if (e & EPOLLIN) ready |= Ready::kReadable;
    if (e & EPOLLOUT) ready |= Ready::kWritable;
    if (e & EPOLLRDHUP) ready |= Ready::kPeerClosed;
    if (e & (EPOLLHUP | EPOLLERR)) ready |= Ready::kBroken;
    events_[i] = Event{raw_[i].data.ptr, ready};
  }
  return {events_.data(), static_cast<std::size_t>(n)};
}

}  // namespace lib::http
