// Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one request on each, reads its
// answer, then holds them all open without a word until stdin closes or a signal arrives.
//
//   bench_idle_conns PORT COUNT PATH
//
// Prints "open N" once every connection has had its answer (N < COUNT when some failed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One request and the head of its answer; true when the status line says 200.
bool askOnce(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string got;
  char buf[4096];
  // The answers used here are small: the head and body arrive within a few reads.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_idle_conns PORT COUNT PATH\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  std::string request = std::string("GET ") + argv[3] +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<std::unique_ptr<Fd>> conns;
  conns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (c->fd < 0) {
      std::perror("socket");
      break;
    }
    if (::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      break;
    }
    if (!askOnce(c->fd, request)) {
      std::fprintf(stderr, "connection %d: no 200 answer\n", i);
      continue;
    }
    conns.push_back(std::move(c));
  }
  std::printf("open %zu\n", conns.size());
  std::fflush(stdout);

  // Held until the caller closes our stdin (or kills us).
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
