#pragma once

// Test support: HTTP/1 over raw sockets to 127.0.0.1, for tests that need to see the bytes a
// server sends (or does not send): one connection at a time, nothing hidden.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first, case-insensitive
  bool has(const std::string& name) const;
};

// Status and headers of a raw answer; headEnd gets the offset of the blank line ending them.
std::optional<HttpResponse> parseResponseHead(const std::string& raw, std::size_t* headEnd);
// Every response in raw bytes (pipelined answers), in order, each body as long as its
// Content-Length says (or the rest when it has none); stops at the first incomplete one.
std::vector<HttpResponse> parseResponses(const std::string& raw);

// A connected blocking socket, or -1. source binds the local end first (any 127/8 address);
// receiveBuffer, when set, caps the socket's receive buffer (before connecting, so that the
// window the peer sees is small too).
int connectLocal(int port, const std::string& source = "", int receiveBuffer = 0);

// One client connection. Every read waits at most until its time-out.
class HttpConn {
 public:
  HttpConn() = default;
  explicit HttpConn(int fd) : fd_(fd) {}  // takes a connected socket over
  ~HttpConn();
  HttpConn(HttpConn&& o) noexcept;
  HttpConn& operator=(HttpConn&& o) noexcept;
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The whole of data, or false when the peer closed or reset.
  bool send(std::string_view data);
  // Shuts the sending side, as a client that has said all it will.
  void shutdownWrite();
  // Closes at once.
  void close();

  // One response: its body by Content-Length or chunking, none for 1xx, 204 and 304, and
  // without either, the rest until the close. nullopt when the connection ends first or the
  // time-out passes.
  std::optional<HttpResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same for the answer to HEAD, which has no body whatever its Content-Length says.
  std::optional<HttpResponse> readHeadAnswer(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything until the peer closes or the time-out passes; closed tells which.
  std::string readUntilClose(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // Whether the peer closes (end of stream or reset) with nothing more to read, by timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Received and not yet taken by a read.
  std::string& buffered() { return buf_; }

 private:
  std::optional<HttpResponse> readOne(std::chrono::steady_clock::time_point deadline, bool head);
  // One receive into the buffer: >0 bytes, 0 closed, -1 error, -2 time-out.
  long fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection; everything up to the close is the answer (body: all after
// the head). halfClose: the sending side is shut right after the request, as a client that goes
// away does.
std::optional<HttpResponse> httpRaw(int port, const std::string& raw, bool halfClose = false);
// The same for a request built from method, target, headers and body, with Connection: close.
std::optional<HttpResponse> httpRequest(
    int port, const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::string& body = "");
// Waits until something accepts on the port.
bool waitForPort(int port, std::chrono::milliseconds timeout);

}  // namespace testsupport
