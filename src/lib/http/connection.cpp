// One client connection: on its loop's thread from start() on. Beast's parser inside.
#include "lib/http/connection.hpp"

// Boost 1.74's Asio (under Beast's buffers) uses std::exchange without including <utility>.
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/http/answer.hpp"
#include "lib/http/event_loop.hpp"
#include "lib/http/request_parser.hpp"
#include "lib/http/server_core.hpp"
#include "lib/http/server_log.hpp"
#include "lib/os/unique_fd.hpp"
#include "lib/text/text.hpp"

namespace lib::http {

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Reads take what the buffer has room for, within these bounds.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kReadMax = 64 * 1024;
// Bytes a closing connection discards per wake-up before it lets others run.
constexpr int kDrainReads = 16;
// How long a closing connection keeps draining what the client still sends, so that the
// kernel does not answer that data with a reset that could destroy the response in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool isHostChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
}

bool isParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

struct Refusal {
  int status;
  std::string_view text;
};

// Moves a parsed head into ex's request and works out whether the connection stays open after
// it and whether the client waits for 100 Continue; or the refusal the head deserves.
std::optional<Refusal> takeHead(RequestParser& parser, Exchange& ex, bool* sendContinue) {
  Request& req = ex.req;
  req.method = std::move(parser.method);
  req.versionMajor = parser.version / 10;
  req.versionMinor = parser.version % 10;
  req.header = std::move(parser.header);
  auto hosts = req.header.values("Host");
  if (hosts.size() > 1) return Refusal{400, "400 Bad Request: too many Host headers"};
  if (hosts.empty() && req.versionMinor >= 1) {
    return Refusal{400, "400 Bad Request: missing required Host header"};
  }
  if (!hosts.empty()) {
    if (!std::all_of(hosts[0].begin(), hosts[0].end(), isHostChar)) {
      return Refusal{400, "400 Bad Request: malformed Host header"};
    }
    req.host.assign(hosts[0]);
  }
  if (!req.setTarget(parser.target)) return Refusal{400, "400 Bad Request: malformed HTTP request"};

  bool http11 = req.versionMinor >= 1;
  ex.keepAlive = http11 ? !req.header.hasToken("Connection", "close")
                        : req.header.hasToken("Connection", "keep-alive") &&
                              !req.header.hasToken("Connection", "close");
  *sendContinue = false;
  if (auto expect = req.header.get("Expect"); !expect.empty()) {
    if (!lib::text::asciiEqualFold(expect, "100-continue")) return Refusal{417, ""};
    *sendContinue = http11;
  }
  return std::nullopt;
}

// A part of a streamed answer handed from its worker to the connection's loop: the worker waits
// until the loop has written it, or given up on it.
class StreamPart {
 public:
  void finish(bool sent) {
    {
      std::lock_guard lk(mu_);
      done_ = true;
      sent_ = sent;
    }
    cv_.notify_one();
  }
  // Whether the part went out; false also when the loop never answered by the deadline.
  bool wait(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [this] { return done_; });
    return done_ && sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  bool sent_ = false;  // guarded by mu_
};

// How long past its write deadline a worker waits for a part the loop never took: by then the
// loop has closed the connection, or stopped.
constexpr auto kStreamGrace = std::chrono::seconds(1);

// A request's phases run as do/on pairs: a do step works the socket for as long as it allows
// and, once its part is complete, hands the outcome to its on step, which moves to the next
// phase. Readiness events and deadlines re-enter through drive().
class Conn final : public Connection,
                   public Watched,
                   public Timed,
                   public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& core, unsigned loopIndex, int fd, std::string remote)
      : core_(core),
        loop_(*core.loops[loopIndex]),
        loopIndex_(loopIndex),
        observer_(core.opts.observer.get()),
        fd_(fd),
        remote_(std::move(remote)) {}

  ~Conn() {
    fd_.reset();  // before the server stops counting this connection
    std::lock_guard lk(core_.connsMu);
    core_.conns.erase(this);
  }

  EventLoop& loop() override { return loop_; }

  void start() {
    assert(loop_.inThread());
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    loop_.watch(fd_.get(), Ready::kReadable | Ready::kWritable | Ready::kPeerClosed, this);
    if (observer_ != nullptr) observer_->opened(loopIndex_);
    requestStart_ = Clock::now();
    phase_ = Phase::New;
    setDeadline(requestStart_ + core_.opts.readHeaderTimeout);
    drive();
  }

  void closeIfIdle() override {
    assert(loop_.inThread());
    if (phase_ == Phase::Idle) close();
  }

  void close() override {
    assert(loop_.inThread());
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    endStream(false);
    reqCancel_.cancel();
    loop_.timers().cancel(this);
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.reset();  // also leaves the epoll set
    if (observer_ != nullptr) observer_->closed(loopIndex_);
    loop_.retire(this);
  }

  void onEvents(std::uint32_t events) override {
    assert(loop_.inThread());
    if (phase_ == Phase::Closed) return;
    if (events & (Ready::kPeerClosed | Ready::kBroken)) hangup_ = true;
    if (events & (Ready::kReadable | Ready::kPeerClosed | Ready::kBroken)) readable_ = true;
    if (events & (Ready::kWritable | Ready::kBroken)) writable_ = true;
    drive();
  }

  void onTimer() override {
    assert(loop_.inThread());
    if (phase_ == Phase::Closed) return;
    if (Clock::now() < deadline_) {
      loop_.timers().schedule(this, deadline_);
      return;
    }
    // Every phase ends the same way on time-out: slow readers and writers lose the connection;
    // a handler past the write deadline could not send its answer in time anyway.
    close();
  }

 private:
  enum class Phase { New, Idle, Header, Body, Handler, Write, Closing, Closed };
  enum class Io { Data, Again, Eof, Error };

  // Deadlines only move through this; the timer wakes at most as often as they pass.
  void setDeadline(Clock::time_point d) {
    deadline_ = d;
    if (!scheduled() || d < when()) loop_.timers().schedule(this, d);
  }

  // Does what the phase needs for as long as the socket allows.
  void drive() {
    while (step()) {
    }
  }

  // One step; true when it made progress and the next step may too.
  bool step() {
    switch (phase_) {
      case Phase::New:
      case Phase::Idle:
        return doWait();
      case Phase::Header:
        return doReadHeader();
      case Phase::Body:
        return doReadBody();
      case Phase::Handler:
        if (streamPart_) return doStream();
        watchRead();
        return false;
      case Phase::Write:
        return doWrite();
      case Phase::Closing:
        return doDrain();
      case Phase::Closed:
        return false;
    }
    return false;
  }

  // A read of what the buffer has room for. A short read means the socket is drained: the next
  // edge says when there is more, unless the peer already hung up.
  Io readSome() {
    std::size_t room = buf_.capacity() - buf_.size();
    std::size_t want = std::clamp(room, kReadChunk, kReadMax);
    auto mb = buf_.prepare(want);
    for (;;) {
      ssize_t n = ::recv(fd_.get(), mb.data(), mb.size(), 0);
      if (n > 0) {
        buf_.commit(static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < mb.size() && !hangup_) readable_ = false;
        return Io::Data;
      }
      if (n < 0 && errno == EINTR) continue;
      readable_ = false;
      if (n == 0) return Io::Eof;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Io::Again : Io::Error;
    }
  }

  // Waits for the first byte of a request (the idle deadline applies until it comes), then sets
  // up the parse of its head.
  bool doWait() {
    if (buf_.size() == 0) {
      if (!readable_) return false;
      switch (readSome()) {
        case Io::Data:
          break;
        case Io::Again:
          return false;
        case Io::Eof:
        case Io::Error:
          close();
          return false;
      }
    }
    if (phase_ == Phase::Idle) {
      requestStart_ = Clock::now();
      setDeadline(requestStart_ + core_.opts.readHeaderTimeout);
    }
    phase_ = Phase::Header;
    parser_.emplace(core_.opts.maxHeaderBytes, core_.opts.maxHeaderFields);
    return true;
  }

  // Feeds the parser what is buffered, then reads more while it wants more. Returns the parse
  // result once the head (or, in the body phase, the message) is complete or the parse fails;
  // nullopt while waiting for the socket.
  std::optional<error_code> parse() {
    for (;;) {
      error_code ec;
      if (parser_->parse(buf_, ec)) return ec;
      if (!readable_) return std::nullopt;
      switch (readSome()) {
        case Io::Data:
          continue;
        case Io::Again:
          return std::nullopt;
        case Io::Eof:
          parser_->finish(ec);
          return ec;
        case Io::Error:
          return error_code(errno, boost::system::system_category());
      }
    }
  }

  bool doReadHeader() {
    auto ec = parse();
    if (!ec) return false;
    onHeader(*ec);
    return true;
  }

  bool doReadBody() {
    if (!interim_.empty()) {
      if (!flushInterim()) return false;
    }
    auto ec = parse();
    if (!ec) return false;
    onBody(*ec);
    return true;
  }

  // The 100 Continue line; true once it is out.
  bool flushInterim() {
    while (!interim_.empty()) {
      if (!writable_) return false;
      ssize_t n = ::send(fd_.get(), interim_.data(), interim_.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writable_ = false;
        return false;
      }
      if (n <= 0) {
        close();
        return false;
      }
      interim_.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // While a handler runs and its answer is written, a read notices the client going away.
  // Bytes that arrive instead are the next pipelined request and wait in the buffer.
  void watchRead() {
    if (!watch_ || !readable_ || buf_.size() > 0) return;
    switch (readSome()) {
      case Io::Data:
        watch_ = false;
        return;
      case Io::Again:
        return;
      case Io::Eof:
      case Io::Error:
        watch_ = false;
        peerGone_ = true;
        reqCancel_.cancel();
        return;
    }
  }

  // A failed read of a head or body: a malformed request gets its 400, anything else (the
  // client went away, a socket error) just the close.
  void onReadFailed(const error_code& ec) {
    if (isParseError(ec)) {
      refuse(400, "400 Bad Request");
    } else {
      close();
    }
  }

  void onHeader(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec == bhttp::error::header_limit) {
      refuse(431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec == bhttp::error::bad_version) {
      // Beast reads only HTTP/1.0 and HTTP/1.1.
      refuse(505, "505 HTTP Version Not Supported: unsupported protocol version");
      return;
    }
    if (ec) {
      onReadFailed(ec);
      return;
    }

    auto ex = std::make_shared<Exchange>();
    bool sendContinue = false;
    if (auto refusal = takeHead(*parser_, *ex, &sendContinue)) {
      refuse(refusal->status, refusal->text);
      return;
    }
    ex->req.remoteAddr = remote_;

    if (parser_->is_done()) {
      dispatch(std::move(ex), false);
      return;
    }
    if (!parser_->readBody(core_.opts.maxBodyBuffer)) {
      // Not worth reading: the handler can only fail to read it. The client learns that
      // without sending it when it asked for 100-continue.
      dispatch(std::move(ex), true);
      return;
    }
    if (auto length = parser_->content_length();
        length && *length > buf_.capacity() - buf_.size()) {
      buf_.reserve(std::min<std::size_t>(*length, 64 * 1024));
    }
    phase_ = Phase::Body;
    pending_ = std::move(ex);
    setDeadline(requestStart_ + core_.opts.readTimeout);
    if (sendContinue) interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
  }

  void onBody(error_code ec) {
    auto ex = std::move(pending_);
    if (phase_ == Phase::Closed) return;
    if (ec == bhttp::error::body_limit) {
      dispatch(std::move(ex), true);
      return;
    }
    if (ec) {
      onReadFailed(ec);
      return;
    }
    dispatch(std::move(ex), false);
  }

  // The request is read: asks the router where it runs and starts its prepare step, if any.
  void dispatch(std::shared_ptr<Exchange> ex, bool overflowed) {
    Request& req = ex->req;
    if (overflowed) {
      // The rest of the body is still on the wire: this connection cannot carry another request.
      req.setBody({}, true);
      ex->keepAlive = false;
    } else {
      req.setBody(std::move(parser_->body), false);
    }
    parser_.reset();
    if (buf_.size() == 0 && buf_.capacity() > 4 * kReadChunk) buf_.shrink_to_fit();
    // Pipelined bytes already buffered make watching for the client going away moot.
    watchable_ = !overflowed && buf_.size() == 0;

    phase_ = Phase::Handler;
    headDone_ = Clock::now();
    auto writeDeadline = headDone_ + core_.opts.writeTimeout;
    setDeadline(writeDeadline);
    reqCancel_ = Canceller{};
    req.setContext(Context().withDeadline(writeDeadline).withCancel(reqCancel_));
    static const RouteOptions kDefaults;
    const RouteOptions& route = core_.opts.route ? core_.opts.route(req) : kDefaults;
    ex->runs = route.runs;
    if (route.prepare) {
      doPrepare(route.prepare, std::move(ex));
    } else {
      doHandle(std::move(ex));
    }
  }

  void doPrepare(const Prepare& prepare, std::shared_ptr<Exchange> ex) {
    Request& req = ex->req;
    Resume resume([weak = weak_from_this(), ex, gate = core_.gate]() mutable {
      std::lock_guard lk(gate->mu);
      if (!gate->open) return;
      if (auto self = weak.lock()) {
        self->loop_.post([self, ex = std::move(ex)]() mutable { self->onPrepared(std::move(ex)); });
      }
    });
    if (prepare(req, std::move(resume))) {
      watch_ = watchable_;
      return;
    }
    doHandle(std::move(ex));
  }

  void onPrepared(std::shared_ptr<Exchange> ex) {
    assert(loop_.inThread());
    if (phase_ == Phase::Closed) return;
    doHandle(std::move(ex));
    drive();
  }

  // Runs the handler where the route says: here, or on the worker pool and back.
  void doHandle(std::shared_ptr<Exchange> ex) {
    if (ex->runs == Runs::Inline) {
      // Over before anything could notice the client leaving: no watch needed.
      handle(*ex);
      onHandled(std::move(ex));
      return;
    }
    watch_ = watchable_;
    ex->w.setFlusher(flusherFor(ex));
    core_.workers.submit([self = shared_from_this(), ex = std::move(ex)]() mutable {
      self->handle(*ex);
      EventLoop& loop = self->loop_;
      loop.post([self = std::move(self), ex = std::move(ex)]() mutable {
        self->onWorkerDone(std::move(ex));
      });
    });
  }

  // What a handler's flush calls, on its worker: lays out the part, hands it to the loop and
  // waits until it is out. The writer holds this, so it holds the exchange only weakly.
  ResponseWriter::Flusher flusherFor(const std::shared_ptr<Exchange>& ex) {
    auto deadline = headDone_ + core_.opts.writeTimeout + kStreamGrace;
    return [weak = weak_from_this(), weakEx = std::weak_ptr<Exchange>(ex), gate = core_.gate,
            draining = &core_.draining, deadline](ResponseWriter& w) {
      auto self = weak.lock();
      auto ex = weakEx.lock();
      if (!self || !ex) return false;
      prepareStreamPart(*ex, draining->load());
      if (ex->abort) return false;
      auto part = std::make_shared<StreamPart>();
      {
        std::lock_guard lk(gate->mu);
        if (!gate->open) return false;
        self->loop_.post(
            [self, ex, part]() mutable { self->onStreamPart(std::move(ex), std::move(part)); });
      }
      // On failure the pieces stay as they are: the loop may still be reading them.
      if (!part->wait(deadline)) return false;
      ex->pieces.clear();
      ex->scratch.clear();
      w.discardBody();
      return true;
    };
  }

  void onStreamPart(std::shared_ptr<Exchange> ex, std::shared_ptr<StreamPart> part) {
    assert(loop_.inThread());
    if (phase_ != Phase::Handler || peerGone_) {
      part->finish(false);
      return;
    }
    streamEx_ = std::move(ex);
    streamPart_ = std::move(part);
    sender_.reset();
    drive();
  }

  // Writes the streamed part until it is out or the socket is full.
  bool doStream() {
    watchRead();
    if (peerGone_) {
      endStream(false);
      return false;
    }
    if (!writable_) return false;
    switch (sender_.send(fd_.get(), streamEx_->pieces)) {
      case AnswerSender::Sent::All:
        endStream(true);
        return false;
      case AnswerSender::Sent::Full:
        writable_ = false;
        return false;
      case AnswerSender::Sent::Failed:
        close();
        return false;
    }
    return false;
  }

  void endStream(bool sent) {
    streamEx_.reset();
    if (auto part = std::move(streamPart_)) part->finish(sent);
  }

  void onWorkerDone(std::shared_ptr<Exchange> ex) {
    assert(loop_.inThread());
    endStream(false);
    if (phase_ == Phase::Closed) return;
    onHandled(std::move(ex));
    drive();
  }

  // The handler and the answer's layout. On a worker, or on the I/O thread for inline routes.
  void handle(Exchange& ex) {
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
      if (ex.w.aborted()) {
        // Given up by the handler, or a streamed part that could not go out.
        ex.keepAlive = false;
        ex.abort = true;
        return;
      }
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

  void onHandled(std::shared_ptr<Exchange> ex) {
    if (observer_ != nullptr) {
      // An answer given up half-made is the server's failure.
      observer_->answered(loopIndex_, ex->req, ex->abort ? 500 : ex->w.status(),
                          Clock::now() - headDone_);
    }
    if (ex->abort) {
      close();
      return;
    }
    startWrite(std::move(ex));
  }

  // For requests refused before any handler runs.
  void refuse(int status, std::string_view text) {
    parser_.reset();
    pending_.reset();
    auto ex = std::make_shared<Exchange>();
    prepareRefusal(*ex, status, text);
    if (observer_ != nullptr) observer_->answered(loopIndex_, ex->req, status, {});
    setDeadline(Clock::now() + core_.opts.writeTimeout);
    startWrite(std::move(ex));
  }

  void startWrite(std::shared_ptr<Exchange> ex) {
    phase_ = Phase::Write;
    ex_ = std::move(ex);
    sender_.reset();
  }

  // Writes until the answer is out or the socket is full.
  bool doWrite() {
    watchRead();
    if (!writable_) return false;
    switch (sender_.send(fd_.get(), ex_->pieces)) {
      case AnswerSender::Sent::All:
        onWritten();
        return true;
      case AnswerSender::Sent::Full:
        writable_ = false;
        return false;
      case AnswerSender::Sent::Failed:
        close();
        return false;
    }
    return false;
  }

  void onWritten() {
    bool keep = ex_->keepAlive && !peerGone_;
    ex_.reset();
    watch_ = false;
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
  }

  // Keeps draining what the client still sends for a while, so that the kernel does not answer
  // it with a reset that could destroy the response in flight.
  void lingeringClose() {
    phase_ = Phase::Closing;
    ::shutdown(fd_.get(), SHUT_WR);
    setDeadline(Clock::now() + kLingerTime);
  }

  bool doDrain() {
    buf_.consume(buf_.size());
    for (int i = 0; i < kDrainReads && readable_; ++i) {
      Io r = readSome();
      buf_.consume(buf_.size());
      if (r == Io::Eof || r == Io::Error) {
        close();
        return false;
      }
      if (r == Io::Again) return false;
    }
    return false;
  }

  ServerCore& core_;
  EventLoop& loop_;
  const unsigned loopIndex_;
  Observer* const observer_;  // the server's, which outlives its connections; or null
  os::UniqueFd fd_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::New;
  bool readable_ = true;    // until a read finds the socket drained
  bool writable_ = true;    // until a write finds it full
  bool hangup_ = false;     // the peer shut its side: reads stay worth trying until they say so
  bool watchable_ = false;  // the request in flight may watch for the client going away
  bool watch_ = false;
  bool peerGone_ = false;
  Clock::time_point requestStart_;
  Clock::time_point headDone_;  // of the request in the handler's hands
  Clock::time_point deadline_;
  Canceller reqCancel_;

  std::shared_ptr<Exchange> pending_;  // while its body is read
  std::string_view interim_;
  std::shared_ptr<Exchange> ex_;  // while its answer is written
  AnswerSender sender_;
  // A streamed part while it is written (the handler still runs); sender_ is its sender then.
  std::shared_ptr<Exchange> streamEx_;
  std::shared_ptr<StreamPart> streamPart_;
};

}  // namespace

void Connection::open(ServerCore& core, unsigned loopIndex, int fd, std::string remote) {
  EventLoop& loop = *core.loops[loopIndex];
  auto conn = std::make_shared<Conn>(core, loopIndex, fd, std::move(remote));
  {
    std::lock_guard lk(core.connsMu);
    core.conns.emplace(conn.get(), conn);
  }
  auto begin = [conn] {
    conn->loop().adopt(conn);
    conn->start();
  };
  if (&loop == core.loops.front().get()) {
    begin();
  } else {
    loop.post(std::move(begin));
  }
}

}  // namespace lib::http
