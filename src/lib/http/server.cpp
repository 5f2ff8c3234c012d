#include "lib/http/server.hpp"

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <forward_list>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/http/cookie.hpp"
#include "lib/http/sniff.hpp"

namespace lib::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr unsigned kDefaultWorkers = 32;
constexpr std::size_t kReadChunk = 4096;
// File ranges up to this size travel in the same write as the header.
constexpr std::uint64_t kInlineFileMax = 64 * 1024;
constexpr std::size_t kSendfileChunk = 1 << 20;
// How long a closing connection keeps draining what the client still sends, so that the
// kernel does not answer that data with a reset that could destroy the response in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// A line on standard error in the platform's plain default-logger form.
void logLine(std::string_view msg) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(msg);
  line += '\n';
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string errnoText(int err) {
  std::string s = std::system_category().message(err);
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view sv(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether a comma-separated header such as Connection carries token.
bool hasToken(const Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.values(name)) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
        part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
        part.remove_suffix(1);
      if (equalFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isHostChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
}

std::string_view cachedDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string port = std::to_string(ep.port());
  return a.is_v4() ? a.to_string() + ":" + port : "[" + a.to_string() + "]:" + port;
}

bool preadAll(int fd, char* out, std::uint64_t length, std::uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The I/O and worker threads never die of a write to a closed socket (sendfile has no
// MSG_NOSIGNAL); the signal stays pending on the thread, harmlessly.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

class WorkerPool {
 public:
  ~WorkerPool() { stop(); }

  void start(unsigned n) {
    std::lock_guard lk(mu_);
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] { run(); });
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      if (!stopping_) {
        jobs_.push_back(std::move(job));
        job = nullptr;
      }
    }
    // After stop the job is dropped here, outside the lock, releasing what it holds.
    if (!job) cv_.notify_one();
  }

  // Waits for running jobs; queued ones are dropped.
  void stop() {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
      t.join();
    std::lock_guard lk(mu_);
    dropped.swap(jobs_);
  }

 private:
  void run() {
    blockSigpipe();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// One request and its answer, handed from the connection to a worker and back.
struct Exchange {
  struct Piece {
    std::string_view text;  // used when fd < 0
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  Request req;
  ResponseWriter w;
  bool keepAlive = true;
  bool abort = false;  // close without answering
  std::string head;
  std::forward_list<std::string> scratch;  // chunk framing, inlined file ranges: stable addresses
  std::vector<Piece> pieces;
};

class Conn;

// Lets work that finishes after the server has gone (a prepare step's resume) find out, instead
// of posting to an I/O context that no longer exists.
struct Gate {
  std::mutex mu;
  bool open = true;
};

// Each I/O thread runs a context of its own and each connection lives on one of them, so a
// connection's handlers never need a strand and never hop between threads.
std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned n) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (unsigned i = 0; i < n; ++i)
    out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

unsigned ioThreadCount(const ServerOptions& opts) {
  return opts.ioThreads != 0 ? opts.ioThreads : std::max(1u, std::thread::hardware_concurrency());
}

struct Core {
  Core(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        iocs(makeContexts(ioThreadCount(opts))),
        acceptor(*iocs.front()),
        acceptRetry(*iocs.front()) {}

  ServerOptions opts;
  Handler handler;

  // Declared before the io_context: connections unregister while it destroys their handlers.
  std::mutex regMu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  std::atomic<bool> draining{false};
  WorkerPool workers;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  std::vector<std::unique_ptr<asio::io_context>> iocs;  // the first also runs the acceptor
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::size_t nextIoc = 0;  // round robin, on the acceptor's thread
  std::chrono::milliseconds acceptDelay{0};
  std::string listenAddr;  // as shown in errors

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool listening = false;
  bool serving = false;
  bool ioRunning = false;
  std::string bound;
  std::vector<std::thread> ioThreads;

  void doAccept();
  void onAccept(error_code ec, tcp::socket sock);
  void runOnAcceptor(std::function<void()> fn);
  std::vector<std::shared_ptr<Conn>> liveConns();
  std::size_t connCount() {
    std::lock_guard lk(regMu);
    return conns.size();
  }
  void stopThreads();
};

void prepareAnswer(Exchange& ex, bool draining);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, tcp::socket sock)
      : core_(core), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  ~Conn() {
    std::lock_guard lk(core_.regMu);
    core_.conns.erase(this);
  }

  asio::any_io_executor executor() { return sock_.get_executor(); }

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.native_non_blocking(true, ec);
    auto ep = sock_.remote_endpoint(ec);
    if (ec) {
      close();
      return;
    }
    remote_ = formatEndpoint(ep);
    requestStart_ = Clock::now();
    phase_ = Phase::New;
    setDeadline(requestStart_ + core_.opts.readHeaderTimeout);
    waitForRequest();
  }

  // Shutdown closes connections that sit between requests.
  void closeIfIdle() {
    if (phase_ == Phase::Idle) close();
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    reqCancel_.cancel();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    ++timerGen_;
    timer_.cancel();
  }

 private:
  enum class Phase { New, Idle, Header, Body, Handler, Write, Closing, Closed };

  // Deadlines only move through this; the timer wakes at most as often as they pass.
  void setDeadline(Clock::time_point d) {
    deadline_ = d;
    if (!timerArmed_ || d < timer_.expiry()) armTimer();
  }

  void armTimer() {
    timerArmed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [self = shared_from_this(), gen = ++timerGen_](error_code) { self->onTimer(gen); });
  }

  void onTimer(std::uint64_t gen) {
    if (gen != timerGen_ || phase_ == Phase::Closed) return;
    timerArmed_ = false;
    if (Clock::now() < deadline_) {
      armTimer();
      return;
    }
    // Every phase ends the same way on time-out: slow readers and writers lose the connection;
    // a handler past the write deadline could not send its answer in time anyway.
    close();
  }

  void waitForRequest() {
    if (buf_.size() > 0) {
      readHeader();
      return;
    }
    startRead();
  }

  // A plain read serves three purposes: waiting for the first byte of a request, noticing
  // that the client went away while a handler runs, and draining a closing connection.
  void startRead() {
    reading_ = true;
    sock_.async_read_some(
        buf_.prepare(kReadChunk),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(error_code ec, std::size_t n) {
    reading_ = false;
    if (phase_ == Phase::Closed) return;
    if (!ec) buf_.commit(n);
    switch (phase_) {
      case Phase::New:
      case Phase::Idle:
        if (ec) {
          close();
          return;
        }
        readHeader();
        return;
      case Phase::Handler:
      case Phase::Write:
        // Bytes are the next pipelined request and wait in the buffer; an error or EOF means
        // the client is gone.
        if (ec) {
          peerGone_ = true;
          reqCancel_.cancel();
        }
        return;
      case Phase::Closing:
        if (ec) {
          close();
          return;
        }
        buf_.consume(buf_.size());
        startRead();
        return;
      case Phase::Header:
      case Phase::Body:
      case Phase::Closed:
        return;
    }
  }

  void readHeader() {
    if (phase_ == Phase::Idle) {
      requestStart_ = Clock::now();
      setDeadline(requestStart_ + core_.opts.readHeaderTimeout);
    }
    phase_ = Phase::Header;
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(core_.opts.maxHeaderBytes, UINT32_MAX)));
    // Not boost::none: Beast 1.74 compares the Content-Length against the optional limit, and an
    // empty optional compares below every length.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  static bool isParseError(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  void onHeader(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec == bhttp::error::header_limit) {
      answerError(431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec == bhttp::error::bad_version) {
      // Beast reads only HTTP/1.0 and HTTP/1.1.
      answerError(505, "505 HTTP Version Not Supported: unsupported protocol version");
      return;
    }
    if (ec) {
      if (isParseError(ec)) {
        answerError(400, "400 Bad Request");
      } else {
        close();
      }
      return;
    }

    auto ex = std::make_shared<Exchange>();
    auto& msg = parser_->get();
    Request& req = ex->req;
    req.method.assign(sv(msg.method_string()));
    req.versionMajor = static_cast<int>(msg.version() / 10);
    req.versionMinor = static_cast<int>(msg.version() % 10);
    for (const auto& f : msg)
      req.header.add(sv(f.name_string()), sv(f.value()));
    auto hosts = req.header.values("Host");
    if (hosts.size() > 1) {
      answerError(400, "400 Bad Request: too many Host headers");
      return;
    }
    if (hosts.empty() && req.versionMinor >= 1) {
      answerError(400, "400 Bad Request: missing required Host header");
      return;
    }
    if (!hosts.empty()) {
      if (!std::all_of(hosts[0].begin(), hosts[0].end(), isHostChar)) {
        answerError(400, "400 Bad Request: malformed Host header");
        return;
      }
      req.host.assign(hosts[0]);
    }
    if (!req.setTarget(sv(msg.target()))) {
      answerError(400, "400 Bad Request: malformed HTTP request");
      return;
    }
    req.remoteAddr = remote_;

    bool http11 = req.versionMinor >= 1;
    ex->keepAlive = http11 ? !hasToken(req.header, "Connection", "close")
                           : hasToken(req.header, "Connection", "keep-alive") &&
                                 !hasToken(req.header, "Connection", "close");
    bool sendContinue = false;
    if (auto expect = req.header.get("Expect"); !expect.empty()) {
      if (!equalFold(expect, "100-continue")) {
        answerError(417, "");
        return;
      }
      sendContinue = http11;
    }

    if (parser_->is_done()) {
      dispatch(std::move(ex), false);
      return;
    }
    auto length = parser_->content_length();
    if (length && *length > core_.opts.maxBodyBuffer) {
      // Not worth reading: the handler can only fail to read it. The client learns that
      // without sending it when it asked for 100-continue.
      dispatch(std::move(ex), true);
      return;
    }
    parser_->body_limit(core_.opts.maxBodyBuffer);
    if (length && *length > buf_.capacity() - buf_.size()) {
      buf_.reserve(std::min<std::size_t>(*length, 64 * 1024));
    }
    phase_ = Phase::Body;
    setDeadline(requestStart_ + core_.opts.readTimeout);
    if (!sendContinue) {
      readBody(std::move(ex));
      return;
    }
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this(), ex](error_code ec, std::size_t) mutable {
                        if (self->phase_ == Phase::Closed) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->readBody(std::move(ex));
                      });
  }

  void readBody(std::shared_ptr<Exchange> ex) {
    bhttp::async_read(sock_, buf_, *parser_,
                      [self = shared_from_this(), ex](error_code ec, std::size_t) mutable {
                        self->onBody(std::move(ex), ec);
                      });
  }

  void onBody(std::shared_ptr<Exchange> ex, error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec == bhttp::error::body_limit) {
      dispatch(std::move(ex), true);
      return;
    }
    if (ec) {
      if (isParseError(ec)) {
        answerError(400, "400 Bad Request");
      } else {
        close();
      }
      return;
    }
    dispatch(std::move(ex), false);
  }

  void dispatch(std::shared_ptr<Exchange> ex, bool overflowed) {
    Request& req = ex->req;
    if (overflowed) {
      // The rest of the body is still on the wire: this connection cannot carry another request.
      req.setBody({}, true);
      ex->keepAlive = false;
    } else {
      req.setBody(std::move(parser_->get().body()), false);
    }
    parser_.reset();
    if (buf_.size() == 0 && buf_.capacity() > 4 * kReadChunk) buf_.shrink_to_fit();

    phase_ = Phase::Handler;
    auto writeDeadline = Clock::now() + core_.opts.writeTimeout;
    setDeadline(writeDeadline);
    reqCancel_ = Canceller{};
    req.setContext(Context().withDeadline(writeDeadline).withCancel(reqCancel_));
    if (core_.opts.prepare) {
      auto resume = [weak = weak_from_this(), ex, gate = core_.gate, overflowed] {
        std::lock_guard lk(gate->mu);
        if (!gate->open) return;
        if (auto self = weak.lock()) {
          asio::post(self->executor(), [self, ex, overflowed]() mutable {
            if (self->phase_ != Phase::Closed) self->choose(std::move(ex), overflowed);
          });
        }
      };
      if (core_.opts.prepare(req, std::move(resume))) {
        if (!overflowed && !reading_ && buf_.size() == 0) startRead();
        return;
      }
    }
    choose(std::move(ex), overflowed);
  }

  // Where the handler runs: inline or on the worker pool.
  void choose(std::shared_ptr<Exchange> ex, bool overflowed) {
    Request& req = ex->req;
    if (core_.opts.runInline && core_.opts.runInline(req)) {
      // Over before anything could notice the client leaving: no watch needed.
      runHandler(*ex);
      onHandlerDone(std::move(ex));
      return;
    }
    // Watch for the client going away; pipelined bytes already buffered make that moot.
    if (!overflowed && !reading_ && buf_.size() == 0) startRead();
    core_.workers.submit([self = shared_from_this(), ex = std::move(ex)]() mutable {
      self->runHandler(*ex);
      asio::post(self->executor(),
                 [self, ex = std::move(ex)]() mutable { self->onHandlerDone(std::move(ex)); });
    });
  }

  // On a worker thread, or inline on the I/O thread when the options ask for it.
  void runHandler(Exchange& ex) {
    bool panicked = true;
    std::string what = "unknown exception";
    try {
      if (ex.req.method == "OPTIONS" && ex.req.target == "*") {
        // Asks about the server as a whole, not a resource: no handler is involved.
        ex.w.header().set("Content-Length", "0");
        ex.w.writeHeader(200);
      } else {
        core_.handler(ex.w, ex.req);
      }
      panicked = false;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (panicked) {
      logLine("http: panic serving " + remote_ + ": " + what);
      ex.keepAlive = false;
      if (ex.w.wroteHeader() || !ex.w.body().empty()) {
        // Part of an answer exists; sending it would pass a broken answer off as whole.
        ex.abort = true;
        return;
      }
      ex.w = ResponseWriter{};
      error(ex.w, statusText(500), 500);
    }
    prepareAnswer(ex, core_.draining.load());
  }

  void onHandlerDone(std::shared_ptr<Exchange> ex) {
    if (phase_ == Phase::Closed) return;
    if (ex->abort) {
      close();
      return;
    }
    phase_ = Phase::Write;
    startWrite(std::move(ex));
  }

  // For requests refused before any handler runs.
  void answerError(int status, std::string_view text) {
    parser_.reset();
    auto ex = std::make_shared<Exchange>();
    ex->keepAlive = false;
    std::string& h = ex->head;
    h = "HTTP/1.1 " + std::to_string(status) + " ";
    h.append(statusText(status));
    h += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
    h += std::to_string(text.size());
    h += "\r\n\r\n";
    h.append(text);
    ex->pieces.push_back(Exchange::Piece{.text = h});
    phase_ = Phase::Write;
    setDeadline(Clock::now() + core_.opts.writeTimeout);
    startWrite(std::move(ex));
  }

  void startWrite(std::shared_ptr<Exchange> ex) {
    ex_ = std::move(ex);
    piece_ = 0;
    writeNext();
  }

  void writeNext() {
    auto& pieces = ex_->pieces;
    if (piece_ == pieces.size()) {
      onWriteDone();
      return;
    }
    if (pieces[piece_].fd >= 0) {
      fileOffset_ = pieces[piece_].offset;
      fileLeft_ = pieces[piece_].length;
      sendFile();
      return;
    }
    // Consecutive in-memory pieces go out in one gathered write.
    bufs_.clear();
    std::size_t next = piece_;
    while (next < pieces.size() && pieces[next].fd < 0) {
      bufs_.emplace_back(pieces[next].text.data(), pieces[next].text.size());
      ++next;
    }
    asio::async_write(sock_, bufs_, [self = shared_from_this(), next](error_code ec, std::size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) {
        self->close();
        return;
      }
      self->piece_ = next;
      self->writeNext();
    });
  }

  void sendFile() {
    int fd = ex_->pieces[piece_].fd;
    while (fileLeft_ > 0) {
      auto off = static_cast<off_t>(fileOffset_);
      ssize_t n =
          ::sendfile(sock_.native_handle(), fd, &off,
                     static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, kSendfileChunk)));
      if (n > 0) {
        fileOffset_ += static_cast<std::uint64_t>(n);
        fileLeft_ -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
          if (self->phase_ == Phase::Closed) return;
          if (ec) {
            self->close();
            return;
          }
          self->sendFile();
        });
        return;
      }
      // A write error, or the file ended early: the promised length cannot be kept.
      close();
      return;
    }
    ++piece_;
    writeNext();
  }

  void onWriteDone() {
    bool keep = ex_->keepAlive && !peerGone_;
    ex_.reset();
    if (peerGone_) {
      close();
      return;
    }
    if (!keep || core_.draining.load()) {
      lingeringClose();
      return;
    }
    phase_ = Phase::Idle;
    setDeadline(Clock::now() + core_.opts.idleTimeout);
    // A read still pending from the handler phase carries on as the wait for the next request.
    if (!reading_) waitForRequest();
  }

  void lingeringClose() {
    phase_ = Phase::Closing;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    setDeadline(Clock::now() + kLingerTime);
    if (!reading_) {
      buf_.consume(buf_.size());
      startRead();
    }
  }

  Core& core_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Phase phase_ = Phase::New;
  std::string remote_;
  Clock::time_point requestStart_;
  Clock::time_point deadline_;
  bool timerArmed_ = false;
  std::uint64_t timerGen_ = 0;
  bool reading_ = false;
  bool peerGone_ = false;
  Canceller reqCancel_;

  std::shared_ptr<Exchange> ex_;
  std::size_t piece_ = 0;
  std::vector<asio::const_buffer> bufs_;
  std::uint64_t fileOffset_ = 0;
  std::uint64_t fileLeft_ = 0;
};

// The first bytes of the body, for sniffing its type.
std::optional<std::string> bodyPrefix(const ResponseWriter& w, std::size_t n) {
  std::string out;
  for (const auto& seg : w.body()) {
    if (out.size() >= n) break;
    std::size_t want = n - out.size();
    if (!seg.fd) {
      out.append(seg.text, 0, want);
      continue;
    }
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(want, seg.length));
    std::size_t at = out.size();
    out.resize(at + take);
    if (!preadAll(*seg.fd, out.data() + at, take, seg.offset)) return std::nullopt;
  }
  return out;
}

// Finishes the header and lays out the bytes to send. Runs on the worker, so sniffing and
// small file reads stay off the I/O threads.
void prepareAnswer(Exchange& ex, bool draining) {
  Request& req = ex.req;
  ResponseWriter& w = ex.w;
  int status = w.status();
  if (status < 100 || status > 999) {
    w = ResponseWriter{};
    w.writeHeader(500);
    status = 500;
  }
  Header& h = w.header();
  bool http11 = req.versionMinor >= 1;
  bool isHead = req.method == "HEAD";
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (w.willClose() || hasToken(h, "Connection", "close") || req.bodyReadFailed() || draining) {
    ex.keepAlive = false;
  }

  bool chunked = false;
  if (!bodyAllowed) {
    w.discardBody();
  } else {
    std::uint64_t size = w.bodySize();
    if (size > 0 && !h.has("Content-Type")) {
      auto prefix = bodyPrefix(w, kSniffLen);
      if (!prefix) {
        ex.abort = true;
        return;
      }
      h.set("Content-Type", detectContentType(*prefix));
    }
    if (h.has("Transfer-Encoding")) {
      h.del("Content-Length");
      if (http11) {
        chunked = true;
        h.set("Transfer-Encoding", "chunked");
      } else {
        // HTTP/1.0 has no chunking: the end of the connection ends the body.
        h.del("Transfer-Encoding");
        ex.keepAlive = false;
      }
    } else if (size > 0 || (!isHead && !h.has("Content-Length"))) {
      h.set("Content-Length", std::to_string(size));
    }
  }
  if (!h.has("Date")) h.set("Date", cachedDate());
  if (!ex.keepAlive) {
    if (http11) {
      if (!hasToken(h, "Connection", "close")) h.set("Connection", "close");
    } else {
      h.del("Connection");
    }
  } else if (!http11) {
    h.set("Connection", "keep-alive");
  }

  std::string& out = ex.head;
  out.reserve(256);
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  if (auto text = statusText(status); !text.empty()) {
    out.append(text);
  } else {
    out += "status code " + std::to_string(status);
  }
  out += "\r\n";
  for (const auto& [name, value] : h.fields()) {
    if (!isToken(name)) continue;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
      v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    out += name;
    out += ": ";
    // A value must not be able to start a header line of its own.
    for (char c : v)
      out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
  }
  out += "\r\n";
  ex.pieces.push_back(Exchange::Piece{.text = out});
  if (isHead || !bodyAllowed) return;

  for (const auto& seg : w.body()) {
    std::uint64_t len = seg.fd ? seg.length : seg.text.size();
    if (len == 0) continue;
    if (chunked) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(len));
      ex.pieces.push_back(Exchange::Piece{.text = ex.scratch.emplace_front(size, n)});
    }
    if (!seg.fd) {
      ex.pieces.push_back(Exchange::Piece{.text = seg.text});
    } else if (len <= kInlineFileMax) {
      std::string& data = ex.scratch.emplace_front(static_cast<std::size_t>(len), '\0');
      if (!preadAll(*seg.fd, data.data(), len, seg.offset)) {
        ex.abort = true;
        return;
      }
      ex.pieces.push_back(Exchange::Piece{.text = data});
    } else {
      ex.pieces.push_back(Exchange::Piece{.fd = *seg.fd, .offset = seg.offset, .length = len});
    }
    if (chunked) ex.pieces.push_back(Exchange::Piece{.text = "\r\n"});
  }
  if (chunked) ex.pieces.push_back(Exchange::Piece{.text = "0\r\n\r\n"});
}

void Core::doAccept() {
  asio::io_context& target = *iocs[nextIoc++ % iocs.size()];
  acceptor.async_accept(target,
                        [this](error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void Core::onAccept(error_code ec, tcp::socket sock) {
  if (!acceptor.is_open()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors and the like: back off instead of spinning.
    acceptDelay = acceptDelay.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
    logLine("http: Accept error: accept tcp " + bound + ": " + errnoText(ec.value()) +
            "; retrying in " + std::to_string(acceptDelay.count()) + "ms");
    acceptRetry.expires_after(acceptDelay);
    acceptRetry.async_wait([this](error_code e) {
      if (!e && acceptor.is_open()) doAccept();
    });
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  auto conn = std::make_shared<Conn>(*this, std::move(sock));
  {
    std::lock_guard lk(regMu);
    conns.emplace(conn.get(), conn);
  }
  asio::post(conn->executor(), [conn] { conn->start(); });
  doAccept();
}

// Runs fn on the acceptor's strand and waits for it; directly when no I/O thread runs.
void Core::runOnAcceptor(std::function<void()> fn) {
  bool running;
  {
    std::lock_guard lk(mu);
    running = ioRunning;
  }
  if (!running) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(*iocs.front(), [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<std::shared_ptr<Conn>> Core::liveConns() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lk(regMu);
  for (auto& [ptr, weak] : conns) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

void Core::stopThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu);
    threads.swap(ioThreads);
    ioRunning = false;
    work.clear();
  }
  for (auto& ioc : iocs)
    ioc->stop();
  for (auto& t : threads)
    t.join();
  workers.stop();
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

std::string formatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  Core& c = *impl_;
  {
    std::lock_guard lk(c.mu);
    c.closed = true;
    c.draining = true;
  }
  {
    std::lock_guard lk(c.gate->mu);
    c.gate->open = false;
  }
  c.cv.notify_all();
  c.runOnAcceptor([&c] {
    error_code ec;
    c.acceptor.close(ec);
    c.acceptRetry.cancel();
  });
  for (auto& conn : c.liveConns()) {
    asio::post(conn->executor(), [conn] { conn->close(); });
  }
  // Handlers still running see their contexts cancelled; wait for them, then for I/O.
  c.workers.stop();
  c.stopThreads();
}

Status Server::listen() {
  Core& c = *impl_;
  std::lock_guard lk(c.mu);
  if (c.closed) return fail(ErrServerClosed);
  if (c.listening) return {};

  const std::string& addr = c.opts.addr;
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

  Endpoint ep;
  std::string shown = addr;  // Go shows the wildcard form as given, resolved addresses resolved
  if (host.empty()) {
    ep.family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ep.len = sizeof(sockaddr_in6);
  } else {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
      a->sin_family = AF_INET;
      a->sin_addr = v4;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      ep.len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
      ep.family = AF_INET6;
      auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = v6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      ep.len = sizeof(sockaddr_in6);
    } else {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return fail("listen tcp: lookup " + host + ": no such host");
      }
      std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
      // Prefer IPv4, as the conventional listener does for names like "localhost".
      const addrinfo* pick = res;
      for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
          pick = ai;
          break;
        }
      }
      std::memcpy(&ep.addr, pick->ai_addr, pick->ai_addrlen);
      ep.len = static_cast<socklen_t>(pick->ai_addrlen);
      ep.family = pick->ai_family;
      if (ep.family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&ep.addr)->sin_port =
            htons(static_cast<std::uint16_t>(port));
      } else {
        reinterpret_cast<sockaddr_in6*>(&ep.addr)->sin6_port =
            htons(static_cast<std::uint16_t>(port));
      }
    }
    shown = formatSockaddr(ep.addr);
  }

  auto failStep = [&](std::string_view step, int err) {
    return fail("listen tcp " + shown + ": " + std::string(step) + ": " + errnoText(err));
  };
  int fd = ::socket(ep.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && host.empty()) {
    // No IPv6 here: fall back to IPv4's wildcard.
    ep = Endpoint{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ep.len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return failStep("socket", errno);
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ep.family == AF_INET6 && host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    return failStep("bind", errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) return failStep("listen", errno);
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);

  error_code ec;
  c.acceptor.assign(ep.family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return failStep("listen", ec.value());
  owned.fd = -1;  // the acceptor owns the descriptor now
  c.bound = formatSockaddr(local);
  c.listenAddr = shown;
  c.listening = true;
  return {};
}

Status Server::listenAndServe() {
  Core& c = *impl_;
  if (auto st = listen(); !st) return st;
  std::unique_lock lk(c.mu);
  if (c.closed) return fail(ErrServerClosed);
  if (c.serving) return fail("http: server already serving");
  c.serving = true;
  c.workers.start(c.opts.workers != 0 ? c.opts.workers : kDefaultWorkers);
  for (auto& ioc : c.iocs)
    c.work.push_back(asio::make_work_guard(*ioc));
  c.ioRunning = true;
  for (auto& ioc : c.iocs) {
    c.ioThreads.emplace_back([&ioc = *ioc] {
      blockSigpipe();
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          logLine(std::string("http: I/O thread: ") + e.what());
        }
      }
    });
  }
  asio::post(*c.iocs.front(), [&c] {
    if (c.acceptor.is_open()) c.doAccept();
  });
  c.cv.wait(lk, [&] { return c.closed; });
  return fail(ErrServerClosed);
}

Status Server::shutdown(const Context& ctx) {
  Core& c = *impl_;
  {
    std::lock_guard lk(c.mu);
    c.closed = true;
    c.draining = true;
  }
  c.cv.notify_all();
  c.runOnAcceptor([&c] {
    error_code ec;
    c.acceptor.close(ec);
    c.acceptRetry.cancel();
  });

  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    for (auto& conn : c.liveConns()) {
      asio::post(conn->executor(), [conn] { conn->closeIfIdle(); });
    }
    if (c.connCount() == 0) {
      c.stopThreads();
      return {};
    }
    if (ctx.done()) return fail(ctx.err());
    auto wait = Clock::duration(delay);
    if (auto d = ctx.deadline())
      wait = std::min(wait, std::max(Clock::duration(0), *d - Clock::now()));
    std::this_thread::sleep_for(wait);
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

std::string Server::boundAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound;
}

}  // namespace lib::http
