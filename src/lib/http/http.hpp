#pragma once

// HTTP types shared by handlers, middleware, the router and the server. No Beast/Asio here:
// those stay inside lib/http's sources so the rest of the tree compiles fast.

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"

namespace lib::http {

// Ordered, case-insensitive multimap of header fields.
class Header {
 public:
  // First value under name, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every value under name by one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // Whether a comma-separated field such as Connection carries token, in any case.
  bool hasToken(std::string_view name, std::string_view token) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

inline const Sentinel ErrBodyTooLarge{"http: request body too large"};

class ServeMux;

class Request {
 public:
  std::string method;    // as sent, case kept
  std::string target;    // the request-target as sent ("/a%2Fb?x=1")
  std::string path;      // target's path, percent-decoded
  std::string rawPath;   // target's path as sent
  std::string rawQuery;  // after '?', as sent
  std::string host;      // Host header
  Header header;
  std::string remoteAddr;  // "ip:port", IPv6 as "[::1]:port"
  int versionMajor = 1;
  int versionMinor = 1;

  // Fills target, rawPath, path and rawQuery from a request-target as sent: origin form
  // ("/a%2Fb?x=1"), absolute form ("http://host/a", which also sets host), "*", or the
  // authority form when method is CONNECT. False when the target is malformed.
  bool setTarget(std::string_view requestTarget);

  const Context& context() const { return ctx_; }
  void setContext(Context ctx) { ctx_ = std::move(ctx); }

  // The whole body. Fails with ErrBodyTooLarge when it is longer than the cap set by
  // setBodyLimit (or than what the server buffers); the server then closes the connection
  // after the answer.
  Result<std::string_view> readBody();
  // Caps what readBody yields; a negative cap counts as 0. Only ever lowers the cap.
  void setBodyLimit(std::int64_t max);
  bool bodyReadFailed() const { return bodyReadFailed_; }

  // Values matched by the router's {name} and {name...} segments, percent-decoded.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string_view name, std::string value);

  // Set by the server when reading the request.
  void setBody(std::string body, bool overflowed);

 private:
  friend class ServeMux;

  Context ctx_;
  std::string body_;
  bool bodyOverflowed_ = false;  // the server stopped buffering: the body is longer than it keeps
  std::int64_t bodyLimit_ = -1;  // -1: no cap set
  bool bodyReadFailed_ = false;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  // The router that matched this request and the route it found (null: none), so that serving
  // it does not match again.
  const ServeMux* routedBy_ = nullptr;
  const void* route_ = nullptr;
};

// The answer under construction. A handler fills it, on the thread its route says; the server
// writes it once the handler returns. A body is a sequence of in-memory text and file ranges,
// so large files stream without being read into memory.
class ResponseWriter {
 public:
  Header& header() { return header_; }
  // Sends the status line and header; later calls are ignored. write() implies 200.
  void writeHeader(int status);
  void write(std::string_view data);
  // Appends [offset, offset+length) of an open file to the body; the writer keeps the fd alive.
  void writeFile(std::shared_ptr<const int> fd, std::uint64_t offset, std::uint64_t length);

  // For a long answer made on the worker pool: sends what is written so far (the header with it,
  // the first time) and waits until the connection has taken it, so that the handler holds one
  // chunk at a time however large the answer and however slow the client. The body then goes
  // out chunked (HTTP/1.1) or up to the connection's close (HTTP/1.0), under the header fields
  // as they were at the first flush. False when the client has gone or the answer cannot go on
  // (the writer is then aborted): the handler should stop. Where no server streams (inline
  // routes, a writer of one's own) it does nothing and returns true, and the answer goes out
  // whole when the handler returns.
  bool flush();
  // Whether a flush has sent the header: the answer can no longer change its status or fields.
  bool streaming() const { return streaming_; }
  // Gives the answer up: the connection closes without it or, once part of it is out, without
  // its end, so the client cannot take a broken answer for a whole one. Later writes are
  // ignored.
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  // Set by the server before a handler runs on a worker: what flush calls.
  using Flusher = std::function<bool(ResponseWriter&)>;
  void setFlusher(Flusher f) { flusher_ = std::move(f); }

  bool wroteHeader() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  // Ask the server to close the connection after this answer.
  void closeAfter() { close_ = true; }
  bool willClose() const { return close_; }

  struct Segment {
    std::string text;               // used when fd is null
    std::shared_ptr<const int> fd;  // file segment
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  const std::vector<Segment>& body() const { return body_; }
  std::uint64_t bodySize() const;
  // For HEAD: the server drops the body but keeps Content-Length.
  void discardBody() { body_.clear(); }

 private:
  Header header_;
  int status_ = 0;
  bool close_ = false;
  bool streaming_ = false;
  bool aborted_ = false;
  std::vector<Segment> body_;
  Flusher flusher_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Where the server runs a handler.
enum class Runs : std::uint8_t {
  Worker,  // on the worker pool: the handler may block (a database, a remote service)
  Inline,  // on the I/O thread that read the request: the handler never blocks
};

// The way back from a prepare step to its request. Move-only, so one holder at a time can run it,
// and spent by its call: a second call would run the request's handler twice, so it asserts in
// debug builds and does nothing otherwise.
class Resume {
 public:
  Resume() = default;
  explicit Resume(std::move_only_function<void()> fn) : fn_(std::move(fn)) {}
  Resume(Resume&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  Resume& operator=(Resume&& o) noexcept {
    fn_ = std::exchange(o.fn_, nullptr);
    return *this;
  }
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;
  ~Resume() = default;

  void operator()() && {
    assert(fn_ && "resume called twice");
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }

 private:
  std::move_only_function<void()> fn_;
};

// A step the server runs on the I/O thread before a handler. It may start work for the request
// that does not block and return true; it must then call resume, once, from any thread, when
// that work is done, and the handler sees the request as the step left it. False: nothing was
// started and resume is dropped.
using Prepare = std::function<bool(Request&, Resume resume)>;

// What a route says about running its handler, given when it is registered.
struct RouteOptions {
  Runs runs = Runs::Worker;
  Prepare prepare;  // null: none
};

// The plain-text error answer: drops Content-Length, sets Content-Type text/plain; charset=utf-8
// and X-Content-Type-Options nosniff, sends status, writes message + "\n".
void error(ResponseWriter& w, std::string_view message, int status);

// "Not Found", "Method Not Allowed", ...; empty for unknown codes.
std::string_view statusText(int status);

// Percent-decoding of a path; fails on malformed escapes.
std::optional<std::string> unescapePath(std::string_view raw);
// The raw value of a query string's first pair with this key ("" for a bare key); nullopt when
// the query has none.
std::optional<std::string_view> rawQueryValue(std::string_view query, std::string_view key);
// A form value decoded: '+' is a blank, then percent-decoding; fails on malformed escapes.
std::optional<std::string> unescapeQueryValue(std::string_view raw);
// Percent-encoding of a path: what may not stand bare in one is escaped, '/' is kept.
std::string escapePath(std::string_view p);

// Redirect with Location and a short HTML body for GET, like browsers expect.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace lib::http
