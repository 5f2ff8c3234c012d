/*
 * Opens real listening sockets with listenTCP() and checks the address each reports, then checks
 * the exact error text for bad or occupied addresses. Bound ports vary from run to run, so the
 * tests compare addresses with the port masked. IPv6 cases depend on a probe, since a host may
 * lack it. The tests close the descriptors that listenTCP() hands them.
 */
#include "lib/http/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace lib::http {
namespace {

// The bound address with its port replaced by "P".
std::string shape(const std::string& bound) {
  // Cuts at the last colon, because an IPv6 host has colons of its own: "[::1]:40123" becomes
  // "[::1]:P".
  return bound.substr(0, bound.rfind(':') + 1) + "P";
}

// Tries an actual bind to the loopback address, since a kernel can create IPv6 sockets while no
// interface carries ::1. The zeroed port asks for any free one.
bool hasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenTCP, BindsIPv4AndIPv6Alike) {
  struct Case {
    const char* addr;
    const char* bound;  // with the port as P
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:P"}, {"localhost:0", "127.0.0.1:P"},  // a name's IPv4 address
                                                                       // first
      {"[::1]:0", "[::1]:P"},         {"[::]:0", "[::]:P"},           {"0.0.0.0:0", "0.0.0.0:P"},
  };
  bool v6 = hasIPv6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // Bracketed rows are IPv6 literals and are skipped on a host without it; the others must still
    // pass there.
    if (!v6 && std::string(c.addr).starts_with("[")) continue;
    auto l = listenTCP(c.addr);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(shape(l->bound), c.bound);
    EXPECT_NE(l->bound, c.bound);  // a real port
    ::close(l->fd);
  }
  // Every interface: IPv6's wildcard where there is IPv6.
  auto any = listenTCP(":0");
  ASSERT_TRUE(any) << any.error().text();
  EXPECT_EQ(shape(any->bound), v6 ? "[::]:P" : "0.0.0.0:P");
  ::close(any->fd);
}

TEST(ListenTCP, ErrorsSayWhatFailed) {
  // Stays open until the end of the test, so that its port is certain to be in use for the last
  // row.
  auto taken = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // 99999 is above the largest port, 65535, and service names such as "http" are not looked up.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
      {taken->bound, "listen tcp " + taken->bound + ": bind: address already in use"},
  };
  for (const auto& [addr, text] : cases) {
    auto l = listenTCP(addr);
    ASSERT_FALSE(l) << addr;
    EXPECT_EQ(l.error().text(), text);
  }
  ::close(taken->fd);
}

}  // namespace
}  // namespace lib::http
