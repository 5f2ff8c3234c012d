// Sends COUNT requests at once to 127.0.0.1:PORT, each a GET of PATH whose head is just within
// the server's 1 MiB limit and made of fields with VALUE_BYTES long values ("a:b" by default,
// the tiniest), and prints how they were answered, one "status=count" per status seen
// ("431=100"; 0 counts connections closed without an answer).
//
//   bench_big_heads PORT COUNT PATH [VALUE_BYTES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kHeadBytes = (1 << 20) - 1024;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The status of the answer, or 0 when the connection ended without one.
int exchange(int fd, const std::string& head) {
  for (std::size_t off = 0; off < head.size();) {
    ssize_t n = ::send(fd, head.data() + off, head.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // answered early and closed: the answer may still be there to read
    off += static_cast<std::size_t>(n);
  }
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.size() < 12 || got.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(got.c_str() + 9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT COUNT PATH [VALUE_BYTES]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  std::size_t valueBytes = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 1;
  std::string field = "a:" + std::string(valueBytes, 'b') + "\r\n";
  std::string head = "GET " + std::string(argv[3]) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (head.size() + field.size() + 2 <= kHeadBytes)
    head += field;
  head += "\r\n";

  std::vector<int> statuses(static_cast<std::size_t>(count), 0);
  std::latch connected(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      int fd = connectTo(port);
      // Every connection is open before any sends, so that the heads arrive together.
      connected.arrive_and_wait();
      if (fd < 0) return;
      statuses[static_cast<std::size_t>(i)] = exchange(fd, head);
      ::close(fd);
    });
  }
  for (auto& t : threads)
    t.join();

  std::map<int, int> seen;
  for (int s : statuses)
    ++seen[s];
  std::string out;
  for (const auto& [status, n] : seen)
    out += (out.empty() ? "" : " ") + std::to_string(status) + "=" + std::to_string(n);
  std::printf("%s\n", out.c_str());
  return 0;
}
