// The listening socket, bound on any thread, and the acceptor, on the first loop's thread.
#include "lib/http/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "lib/http/connection.hpp"
#include "lib/http/server_core.hpp"
#include "lib/http/server_log.hpp"
#include "lib/os/unique_fd.hpp"

namespace lib::http {

namespace {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

// An address in the form errors and Request::remoteAddr show; with unmapV4, IPv4 clients of an
// IPv6 wildcard listener appear as plain IPv4.
std::string formatSockaddr(const sockaddr_storage& ss, bool unmapV4) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::string port = std::to_string(ntohs(a->sin6_port));
    if (unmapV4 && IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + port;
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + port;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// Where to bind for host and port, IPv4 and IPv6 alike: a null host is every interface of
// family; a name's first IPv4 address is preferred, as the conventional listener does for
// names like "localhost". Literals are not looked up.
std::optional<Endpoint> resolve(const char* host, int family, unsigned long port) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (host == nullptr ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  Endpoint ep;
  std::memcpy(&ep.addr, pick->ai_addr, pick->ai_addrlen);
  ep.len = static_cast<socklen_t>(pick->ai_addrlen);
  ep.family = pick->ai_family;
  return ep;
}

}  // namespace

Result<ListeningSocket> listenTCP(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(),
                   [](char ch) { return ch >= '0' && ch <= '9'; }) ||
      (port = std::stoul(portText)) > 65535) {
    return fail("listen tcp: address " + addr + ": invalid port");
  }

  std::optional<Endpoint> ep;
  int fd = -1;
  if (host.empty()) {
    // Every interface: IPv6's wildcard, which takes IPv4 too, or IPv4's where there is no IPv6.
    for (int family : {AF_INET6, AF_INET}) {
      ep = resolve(nullptr, family, port);
      if (ep) fd = ::socket(ep->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0) break;
    }
  } else {
    ep = resolve(host.c_str(), AF_UNSPEC, port);
    if (!ep) return fail("listen tcp: lookup " + host + ": no such host");
    fd = ::socket(ep->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  // The wildcard is shown as given, a resolved address resolved.
  std::string shown = host.empty() || !ep ? addr : formatSockaddr(ep->addr, false);
  auto failStep = [&](std::string_view step, int err) {
    return fail("listen tcp " + shown + ": " + std::string(step) + ": " + errnoText(err));
  };
  if (fd < 0) return failStep("socket", errno);
  os::UniqueFd owned(fd);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ep->family == AF_INET6 && host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) != 0) {
    return failStep("bind", errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) return failStep("listen", errno);
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  return ListeningSocket{.fd = owned.release(), .bound = formatSockaddr(local, false)};
}

void Acceptor::adopt(ListeningSocket socket) {
  assert(!fd_);
  fd_.reset(socket.fd);
  bound_ = std::move(socket.bound);
}

void Acceptor::start() {
  assert(core_.loops.front()->inThread());
  if (!fd_) return;
  core_.loops.front()->watch(fd_.get(), Ready::kReadable, this);
}

void Acceptor::close() {
  assert(core_.loops.front()->inThread());
  core_.loops.front()->timers().cancel(this);
  fd_.reset();
}

void Acceptor::onEvents(std::uint32_t) {
  assert(core_.loops.front()->inThread());
  if (!paused_) acceptAll();
}

void Acceptor::onTimer() {
  assert(core_.loops.front()->inThread());
  paused_ = false;
  acceptAll();
}

void Acceptor::acceptAll() {
  while (fd_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      // Out of descriptors and the like: back off instead of spinning. The edge that brought
      // us here is spent, so the timer tries again by itself.
      delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay_ * 2, std::chrono::milliseconds(1000));
      logLine("http: Accept error: accept tcp " + bound_ + ": " + errnoText(err) +
              "; retrying in " + std::to_string(delay_.count()) + "ms");
      paused_ = true;
      core_.loops.front()->timers().schedule(this, Clock::now() + delay_);
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    auto index = static_cast<unsigned>(next_++ % core_.loops.size());
    Connection::open(core_, index, fd, formatSockaddr(peer, true));
  }
}

}  // namespace lib::http
