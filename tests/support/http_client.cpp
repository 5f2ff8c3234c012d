/*
 * Speaks HTTP/1 over plain sockets. A connection owns a descriptor and a buffer: fill is the one
 * place that receives, and the reads wait for enough bytes, take their response off the front and
 * leave the rest for the next read. The one-shot helpers build a request, send it and treat
 * everything up to the close as the answer. Time-outs become a fixed deadline at the start, so a
 * slow trickle of bytes cannot extend them.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace testsupport {

using Clock = std::chrono::steady_clock;

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

bool HttpResponse::has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::optional<HttpResponse> parseResponseHead(const std::string& raw, std::size_t* headEnd) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string_view text(raw.data(), end);
  std::size_t eol = text.find("\r\n");
  HttpResponse r;
  r.statusLine = std::string(text.substr(0, eol));
  // "HTTP/1.1 200" is 12 characters long, with the status at offset 9.
  if (r.statusLine.size() < 12) return std::nullopt;
  r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  // The text ends before the blank line, so the last header has no line end after it: eol becomes
  // npos, the line is still handled, and the loop stops.
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  *headEnd = end;
  return r;
}

namespace {

// One response at the start of raw, its body framed by Content-Length or, without one, the rest;
// used gets the bytes it took.
std::optional<HttpResponse> parseOne(const std::string& raw, std::size_t* used) {
  std::size_t end = 0;
  auto r = parseResponseHead(raw, &end);
  if (!r) return std::nullopt;
  std::string length = r->header("Content-Length");
  std::size_t bodyLen = length.empty() ? raw.size() - end - 4 : std::stoul(length);
  // An incomplete body gives no response, which ends parseResponses with the earlier ones kept.
  // The 4 is the length of the blank line sequence.
  if (raw.size() < end + 4 + bodyLen) return std::nullopt;
  r->body = raw.substr(end + 4, bodyLen);
  *used = end + 4 + bodyLen;
  return r;
}

}  // namespace

std::vector<HttpResponse> parseResponses(const std::string& raw) {
  std::vector<HttpResponse> out;
  std::string rest = raw;
  for (;;) {
    std::size_t used = 0;
    auto r = parseOne(rest, &used);
    if (!r) break;
    out.push_back(std::move(*r));
    rest.erase(0, used);
  }
  return out;
}

int connectLocal(int port, const std::string& source, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (!source.empty()) {
    // The port stays 0, so the system picks one and only the address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpConn::~HttpConn() {
  close();
}

HttpConn::HttpConn(HttpConn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) {
  // Leaves the source without a descriptor, so its destructor does not close the one now held
  // here.
  o.fd_ = -1;
}

HttpConn& HttpConn::operator=(HttpConn&& o) noexcept {
  if (this != &o) {
    // The old socket has to be closed before its number is overwritten, or it would leak.
    close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

bool HttpConn::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the whole
    // test program. The kernel may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpConn::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void HttpConn::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second close or the destructor does nothing more.
  fd_ = -1;
  buf_.clear();
}

long HttpConn::fill(Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of counting as passed. It is
    // worked out again after each interruption.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -2;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return -2;
    if (r < 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
    return n;
  }
}

std::optional<HttpResponse> HttpConn::read(std::chrono::milliseconds timeout) {
  return readOne(Clock::now() + timeout, false);
}

std::optional<HttpResponse> HttpConn::readHeadAnswer(std::chrono::milliseconds timeout) {
  return readOne(Clock::now() + timeout, true);
}

std::optional<HttpResponse> HttpConn::readOne(Clock::time_point deadline, bool head) {
  std::size_t end = 0;
  std::optional<HttpResponse> r;
  // Tries the buffer first, so a response that arrived together with the previous one needs no
  // receive.
  while (!(r = parseResponseHead(buf_, &end))) {
    if (fill(deadline) <= 0) return std::nullopt;
  }
  buf_.erase(0, end + 4);
  // An interim answer such as 100 is returned by itself; the caller reads again for the final one.
  if (head || r->status / 100 == 1 || r->status == 204 || r->status == 304) return r;
  // Looked at before Content-Length, since HTTP gives chunking precedence when both are present.
  if (r->header("Transfer-Encoding") == "chunked") {
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buf_.find("\r\n")) == std::string::npos) {
        if (fill(deadline) <= 0) return std::nullopt;
      }
      // The size is hexadecimal, "1a" meaning 26, and parsing stops at a semicolon, which skips
      // chunk extensions.
      std::size_t size = std::stoul(buf_.substr(0, lineEnd), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n" lineEnd is 1,
      // so 1 + 2 + 5 + 2 = 10 bytes are needed.
      while (buf_.size() < lineEnd + 2 + size + 2) {
        if (fill(deadline) <= 0) return std::nullopt;
      }
      r->body += buf_.substr(lineEnd + 2, size);
      buf_.erase(0, lineEnd + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  if (std::string length = r->header("Content-Length"); !length.empty()) {
    std::size_t want = std::stoul(length);
    while (buf_.size() < want) {
      if (fill(deadline) <= 0) return std::nullopt;
    }
    r->body = buf_.substr(0, want);
    buf_.erase(0, want);
    return r;
  }
  for (;;) {
    long n = fill(deadline);
    if (n == 0) break;
    // Without a length only a proper close marks the end, so a time-out or an error gives no
    // response.
    if (n < 0) return std::nullopt;
  }
  r->body = std::move(buf_);
  buf_.clear();
  return r;
}

std::string HttpConn::readUntilClose(std::chrono::milliseconds timeout, bool* closed) {
  auto deadline = Clock::now() + timeout;
  long n;
  while ((n = fill(deadline)) > 0) {
  }
  // Anything but a time-out counts as closed, including a receive error.
  if (closed) *closed = n != -2;
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

bool HttpConn::closedByPeer(std::chrono::milliseconds timeout) {
  if (!buf_.empty()) return false;
  long n = fill(Clock::now() + timeout);
  // Relies on errno as fill left it, so no other call may come between the two.
  return n == 0 || (n == -1 && errno == ECONNRESET);
}

std::optional<HttpResponse> httpRaw(int port, const std::string& raw, bool halfClose) {
  HttpConn c(connectLocal(port));
  if (!c.valid()) return std::nullopt;
  c.send(raw);
  if (halfClose) c.shutdownWrite();
  std::string in = c.readUntilClose(std::chrono::seconds(30));
  std::size_t end = 0;
  auto r = parseResponseHead(in, &end);
  // The body is taken as it came: a chunked answer keeps its size lines.
  if (r) r->body = in.substr(end + 4);
  return r;
}

std::optional<HttpResponse> httpRequest(
    int port, const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  // Connection: close is needed because httpRaw reads until the server closes; on a connection
  // kept open it would wait its full 30 seconds.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers)
    raw += k + ": " + v + "\r\n";
  // A POST with an empty body still announces a length of 0.
  if (!body.empty() || method == "POST")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return httpRaw(port, raw);
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // A successful try is a real connection, which the server sees open and close without a
    // request.
    int fd = connectLocal(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport
