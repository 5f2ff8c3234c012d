#include "lib/http/server.hpp"

// Boost 1.74's Asio (under Beast's buffers) uses std::exchange without including <utility>.
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/http/cookie.hpp"
#include "lib/http/request_parser.hpp"
#include "lib/http/sniff.hpp"

namespace lib::http {

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr unsigned kDefaultWorkers = 32;
// Reads take what the buffer has room for, within these bounds.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kReadMax = 64 * 1024;
// Bytes a closing connection discards per wake-up before it lets others run.
constexpr int kDrainReads = 16;
constexpr int kMaxIov = 64;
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
  Runs runs = Runs::Worker;  // where the handler runs, as its route says
  bool keepAlive = true;
  bool abort = false;  // close without answering
  std::string head;
  std::forward_list<std::string> scratch;  // chunk framing, inlined file ranges: stable addresses
  std::vector<Piece> pieces;
};

// Lets work that finishes after the server has gone (a prepare step's resume) find out, instead
// of posting to a loop that no longer exists.
struct Gate {
  std::mutex mu;
  bool open = true;
};

// Something a loop calls back at a point in time; each has at most one such time pending.
struct Timed {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  virtual void onTimer() = 0;
  Clock::time_point when{};
  std::size_t heapIndex = kNone;

 protected:
  ~Timed() = default;
};

// Something in a loop's epoll set.
struct Watched {
  virtual void onEvents(std::uint32_t events) = 0;

 protected:
  ~Watched() = default;
};

// A binary heap that knows where each entry sits, so a deadline moves in place instead of
// leaving a stale entry behind for every request.
class TimerHeap {
 public:
  bool empty() const { return heap_.empty(); }
  Timed* top() const { return heap_.front(); }

  void schedule(Timed* t, Clock::time_point at) {
    t->when = at;
    if (t->heapIndex == Timed::kNone) {
      t->heapIndex = heap_.size();
      heap_.push_back(t);
    }
    fix(t->heapIndex);
  }

  void cancel(Timed* t) {
    std::size_t i = t->heapIndex;
    if (i == Timed::kNone) return;
    t->heapIndex = Timed::kNone;
    Timed* last = heap_.back();
    heap_.pop_back();
    if (i < heap_.size()) {
      heap_[i] = last;
      last->heapIndex = i;
      fix(i);
    }
  }

 private:
  bool before(std::size_t a, std::size_t b) const { return heap_[a]->when < heap_[b]->when; }

  void swapAt(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->heapIndex = a;
    heap_[b]->heapIndex = b;
  }

  void fix(std::size_t i) {
    while (i > 0 && before(i, (i - 1) / 2)) {
      swapAt(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
    for (;;) {
      std::size_t least = i;
      for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap_.size(); ++c) {
        if (before(c, least)) least = c;
      }
      if (least == i) return;
      swapAt(i, least);
      i = least;
    }
  }

  std::vector<Timed*> heap_;
};

// One I/O thread's event loop: an edge-triggered epoll set, deadlines, and work posted from
// other threads. Edge triggering lets a connection remember from a short read that its socket
// is drained and wait for the next edge, instead of trying a read that can only fail.
class Loop {
 public:
  Loop() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      err_ = errno;
      return;
    }
    wakefd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up descriptor
    if (wakefd_ < 0 || ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) err_ = errno;
  }

  ~Loop() {
    if (wakefd_ >= 0) ::close(wakefd_);
    if (epfd_ >= 0) ::close(epfd_);
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Non-zero when the loop could not be built.
  int error() const { return err_; }

  bool watch(int fd, std::uint32_t events, Watched* w) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = w;
    return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // From any thread.
  void post(std::function<void()> fn) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      posted_.push_back(std::move(fn));
      wake = !wakeSent_;
      wakeSent_ = true;
    }
    if (wake) signal();
  }

  // From any thread; run() returns after the current round.
  void stop() {
    stopping_ = true;
    signal();
  }

  // Keeps obj alive while it is registered here; on this loop's thread.
  void adopt(std::shared_ptr<void> obj) {
    const void* key = obj.get();
    owned_.emplace(key, std::move(obj));
  }

  // Lets go of an adopted object at the end of the current round, so that the events already
  // fetched for it still find it.
  void retire(const void* key) {
    auto it = owned_.find(key);
    if (it == owned_.end()) return;
    retired_.push_back(std::move(it->second));
    owned_.erase(it);
  }

  void run() {
    std::array<epoll_event, 128> events;
    while (!stopping_.load()) {
      int timeout = -1;
      if (!timers.empty()) {
        auto wait = timers.top()->when - Clock::now();
        timeout = wait <= Clock::duration::zero()
                      ? 0
                      : static_cast<int>(std::min<std::int64_t>(
                            std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 60000));
      }
      int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "epoll");
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          std::uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wakefd_, &count, sizeof count);
          continue;
        }
        static_cast<Watched*>(events[i].data.ptr)->onEvents(events[i].events);
      }
      runPosted();
      auto now = Clock::now();
      while (!timers.empty() && timers.top()->when <= now) {
        Timed* t = timers.top();
        timers.cancel(t);
        t->onTimer();
      }
      retired_.clear();
    }
  }

  TimerHeap timers;

 private:
  void signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakefd_, &one, sizeof one);
  }

  void runPosted() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(posted_);
      wakeSent_ = false;
    }
    for (auto& fn : batch)
      fn();
  }

  int epfd_ = -1;
  int wakefd_ = -1;
  int err_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  bool wakeSent_ = false;
  std::unordered_map<const void*, std::shared_ptr<void>> owned_;
  std::vector<std::shared_ptr<void>> retired_;
};

std::vector<std::unique_ptr<Loop>> makeLoops(unsigned n) {
  std::vector<std::unique_ptr<Loop>> out;
  for (unsigned i = 0; i < n; ++i)
    out.push_back(std::make_unique<Loop>());
  return out;
}

unsigned ioThreadCount(const ServerOptions& opts) {
  return opts.ioThreads != 0 ? opts.ioThreads : std::max(1u, std::thread::hardware_concurrency());
}

// An address in the form errors and Request::remoteAddr show; IPv4 clients of an IPv6 wildcard
// listener appear as plain IPv4.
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

class Conn;
struct Core;

// Accepts on the first loop and deals connections out to the loops in turn.
class Acceptor final : public Watched, public Timed {
 public:
  explicit Acceptor(Core& core) : core_(core) {}
  void start();
  void close();
  void onEvents(std::uint32_t) override {
    if (!paused_) acceptAll();
  }
  void onTimer() override {
    paused_ = false;
    acceptAll();
  }

 private:
  void acceptAll();

  Core& core_;
  bool paused_ = false;
  std::chrono::milliseconds delay_{0};
};

struct Core {
  Core(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        loops(makeLoops(ioThreadCount(opts))),
        acceptor(*this) {}

  ~Core() {
    if (listenFd >= 0) ::close(listenFd);
  }

  ServerOptions opts;
  Handler handler;

  // Declared before the loops: connections they still hold unregister as they go.
  std::mutex regMu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  std::atomic<bool> draining{false};
  WorkerPool workers;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  std::vector<std::unique_ptr<Loop>> loops;  // the first also runs the acceptor
  Acceptor acceptor;
  int listenFd = -1;         // owned; closed on the first loop once serving
  std::size_t nextLoop = 0;  // round robin, on the first loop's thread

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool listening = false;
  bool serving = false;
  bool ioRunning = false;
  std::string bound;
  std::vector<std::thread> ioThreads;

  void runOnAcceptor(std::function<void()> fn);
  std::vector<std::shared_ptr<Conn>> liveConns();
  std::size_t connCount() {
    std::lock_guard lk(regMu);
    return conns.size();
  }
  void stopThreads();
};

void prepareAnswer(Exchange& ex, bool draining);

class Conn final : public Watched, public Timed, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, Loop& loop, int fd, std::string remote)
      : core_(core), loop_(loop), fd_(fd), remote_(std::move(remote)) {}

  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
    std::lock_guard lk(core_.regMu);
    core_.conns.erase(this);
  }

  Loop& loop() { return loop_; }

  // On the connection's loop, after the loop adopted it.
  void start() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!loop_.watch(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this)) {
      close();
      return;
    }
    requestStart_ = Clock::now();
    phase_ = Phase::New;
    setDeadline(requestStart_ + core_.opts.readHeaderTimeout);
    drive();
  }

  // Shutdown closes connections that sit between requests.
  void closeIfIdle() {
    if (phase_ == Phase::Idle) close();
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    reqCancel_.cancel();
    loop_.timers.cancel(this);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);  // also leaves the epoll set
    fd_ = -1;
    loop_.retire(this);
  }

  void onEvents(std::uint32_t events) override {
    if (phase_ == Phase::Closed) return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hangup_ = true;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    drive();
  }

  void onTimer() override {
    if (phase_ == Phase::Closed) return;
    if (Clock::now() < deadline_) {
      loop_.timers.schedule(this, deadline_);
      return;
    }
    // Every phase ends the same way on time-out: slow readers and writers lose the connection;
    // a handler past the write deadline could not send its answer in time anyway.
    close();
  }

  // Runs on the loop when the handler has finished on a worker, or a prepare step resumed.
  void onHandlerDone(std::shared_ptr<Exchange> ex) {
    if (phase_ == Phase::Closed) return;
    finishHandler(std::move(ex));
    drive();
  }

  void onResume(std::shared_ptr<Exchange> ex, bool overflowed) {
    if (phase_ == Phase::Closed) return;
    choose(std::move(ex), overflowed);
    drive();
  }

 private:
  enum class Phase { New, Idle, Header, Body, Handler, Write, Closing, Closed };
  enum class Io { Data, Again, Eof, Error };

  // Deadlines only move through this; the timer wakes at most as often as they pass.
  void setDeadline(Clock::time_point d) {
    deadline_ = d;
    if (heapIndex == Timed::kNone || d < when) loop_.timers.schedule(this, d);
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
        return stepWaiting();
      case Phase::Header:
        return stepHeader();
      case Phase::Body:
        return stepBody();
      case Phase::Handler:
        watchRead();
        return false;
      case Phase::Write:
        return stepWrite();
      case Phase::Closing:
        return stepDrain();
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
      ssize_t n = ::recv(fd_, mb.data(), mb.size(), 0);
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

  // Waiting for the first byte of a request (the idle deadline applies until it comes).
  bool stepWaiting() {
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
    beginHeader();
    return true;
  }

  void beginHeader() {
    if (phase_ == Phase::Idle) {
      requestStart_ = Clock::now();
      setDeadline(requestStart_ + core_.opts.readHeaderTimeout);
    }
    phase_ = Phase::Header;
    parser_.emplace(core_.opts.maxHeaderFields);
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(core_.opts.maxHeaderBytes, UINT32_MAX)));
    // Not boost::none: Beast 1.74 compares the Content-Length against the optional limit, and an
    // empty optional compares below every length.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->eager(false);
  }

  // Feeds the parser what is buffered, then reads more while it wants more. Returns the parse
  // result once `done` holds or the parser fails; nullopt while waiting for the socket. The
  // error for an early end of stream is the one Beast's own read gives.
  template <class Done>
  std::optional<error_code> parse(Done done) {
    for (;;) {
      if (buf_.size() > 0) {
        error_code ec;
        std::size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (ec && ec != bhttp::error::need_more) return ec;
        if (done()) return error_code{};
        if (!ec) continue;
      }
      if (!readable_) return std::nullopt;
      switch (readSome()) {
        case Io::Data:
          continue;
        case Io::Again:
          return std::nullopt;
        case Io::Eof: {
          if (!parser_->got_some()) return error_code(bhttp::error::end_of_stream);
          error_code ec;
          parser_->put_eof(ec);
          return ec;
        }
        case Io::Error:
          return error_code(errno, boost::system::system_category());
      }
    }
  }

  bool stepHeader() {
    auto ec = parse([this] { return parser_->is_header_done(); });
    if (!ec) return false;
    onHeader(*ec);
    return true;
  }

  bool stepBody() {
    if (!interim_.empty()) {
      if (!flushInterim()) return false;
    }
    auto ec = parse([this] { return parser_->is_done(); });
    if (!ec) return false;
    onBody(*ec);
    return true;
  }

  // The 100 Continue line; true once it is out.
  bool flushInterim() {
    while (!interim_.empty()) {
      if (!writable_) return false;
      ssize_t n = ::send(fd_, interim_.data(), interim_.size(), MSG_NOSIGNAL);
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
    Request& req = ex->req;
    req.method = std::move(parser_->method);
    req.versionMajor = parser_->version / 10;
    req.versionMinor = parser_->version % 10;
    req.header = std::move(parser_->header);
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
    if (!req.setTarget(parser_->target)) {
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
    parser_->eager(true);
    if (length && *length > buf_.capacity() - buf_.size()) {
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
      req.setBody(std::move(parser_->body), false);
    }
    parser_.reset();
    if (buf_.size() == 0 && buf_.capacity() > 4 * kReadChunk) buf_.shrink_to_fit();

    phase_ = Phase::Handler;
    auto writeDeadline = Clock::now() + core_.opts.writeTimeout;
    setDeadline(writeDeadline);
    reqCancel_ = Canceller{};
    req.setContext(Context().withDeadline(writeDeadline).withCancel(reqCancel_));
    static const RouteOptions kDefaults;
    const RouteOptions& route = core_.opts.route ? core_.opts.route(req) : kDefaults;
    ex->runs = route.runs;
    if (route.prepare) {
      auto resume = [weak = weak_from_this(), ex, gate = core_.gate, overflowed] {
        std::lock_guard lk(gate->mu);
        if (!gate->open) return;
        if (auto self = weak.lock()) {
          self->loop_.post(
              [self, ex, overflowed]() mutable { self->onResume(std::move(ex), overflowed); });
        }
      };
      if (route.prepare(req, std::move(resume))) {
        if (!overflowed && buf_.size() == 0) watch_ = true;
        return;
      }
    }
    choose(std::move(ex), overflowed);
  }

  // Where the handler runs: inline or on the worker pool.
  void choose(std::shared_ptr<Exchange> ex, bool overflowed) {
    if (ex->runs == Runs::Inline) {
      // Over before anything could notice the client leaving: no watch needed.
      runHandler(*ex);
      finishHandler(std::move(ex));
      return;
    }
    // Watch for the client going away; pipelined bytes already buffered make that moot.
    if (!overflowed && buf_.size() == 0) watch_ = true;
    core_.workers.submit([self = shared_from_this(), ex = std::move(ex)]() mutable {
      self->runHandler(*ex);
      Loop& loop = self->loop_;
      loop.post([self = std::move(self), ex = std::move(ex)]() mutable {
        self->onHandlerDone(std::move(ex));
      });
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

  void finishHandler(std::shared_ptr<Exchange> ex) {
    if (ex->abort) {
      close();
      return;
    }
    startWrite(std::move(ex));
  }

  // For requests refused before any handler runs.
  void answerError(int status, std::string_view text) {
    parser_.reset();
    pending_.reset();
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
    setDeadline(Clock::now() + core_.opts.writeTimeout);
    startWrite(std::move(ex));
  }

  void startWrite(std::shared_ptr<Exchange> ex) {
    phase_ = Phase::Write;
    ex_ = std::move(ex);
    piece_ = 0;
    pieceOff_ = 0;
    fileStarted_ = false;
  }

  // Writes until the answer is out or the socket is full.
  bool stepWrite() {
    watchRead();
    auto& pieces = ex_->pieces;
    while (piece_ < pieces.size()) {
      if (!writable_) return false;
      bool more = pieces[piece_].fd >= 0 ? sendFile() : sendText();
      if (phase_ == Phase::Closed) return false;
      if (!more) return false;
    }
    onWriteDone();
    return true;
  }

  // Consecutive in-memory pieces go out in one gathered write. False when the socket is full.
  bool sendText() {
    auto& pieces = ex_->pieces;
    std::array<iovec, kMaxIov> iov;
    std::size_t count = 0, total = 0;
    for (std::size_t i = piece_; i < pieces.size() && pieces[i].fd < 0 && count < iov.size(); ++i) {
      std::string_view t = pieces[i].text;
      if (i == piece_) t.remove_prefix(pieceOff_);
      if (t.empty()) continue;
      iov[count++] = iovec{const_cast<char*>(t.data()), t.size()};
      total += t.size();
    }
    std::size_t n = 0;
    bool full = false;
    if (count > 0) {
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = count;
      ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) return true;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writable_ = false;
        return false;
      }
      if (r < 0) {
        close();
        return false;
      }
      n = static_cast<std::size_t>(r);
      // A short write means the send buffer is full; the next edge says when it has room.
      full = n < total;
    }
    while (piece_ < pieces.size() && pieces[piece_].fd < 0) {
      std::size_t left = pieces[piece_].text.size() - pieceOff_;
      if (n < left) {
        pieceOff_ += n;
        break;
      }
      n -= left;
      ++piece_;
      pieceOff_ = 0;
    }
    if (full) {
      writable_ = false;
      return false;
    }
    return true;
  }

  bool sendFile() {
    const auto& p = ex_->pieces[piece_];
    if (!fileStarted_) {
      fileStarted_ = true;
      fileOffset_ = p.offset;
      fileLeft_ = p.length;
    }
    while (fileLeft_ > 0) {
      auto off = static_cast<off_t>(fileOffset_);
      ssize_t n =
          ::sendfile(fd_, p.fd, &off,
                     static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, kSendfileChunk)));
      if (n > 0) {
        fileOffset_ += static_cast<std::uint64_t>(n);
        fileLeft_ -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writable_ = false;
        return false;
      }
      // A write error, or the file ended early: the promised length cannot be kept.
      close();
      return false;
    }
    fileStarted_ = false;
    ++piece_;
    return true;
  }

  void onWriteDone() {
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
    ::shutdown(fd_, SHUT_WR);
    setDeadline(Clock::now() + kLingerTime);
  }

  bool stepDrain() {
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

  Core& core_;
  Loop& loop_;
  int fd_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::New;
  bool readable_ = true;  // until a read finds the socket drained
  bool writable_ = true;  // until a write finds it full
  bool hangup_ = false;   // the peer shut its side: reads stay worth trying until they say so
  bool watch_ = false;
  bool peerGone_ = false;
  Clock::time_point requestStart_;
  Clock::time_point deadline_;
  Canceller reqCancel_;

  std::shared_ptr<Exchange> pending_;  // while its body is read
  std::string_view interim_;
  std::shared_ptr<Exchange> ex_;  // while its answer is written
  std::size_t piece_ = 0;
  std::size_t pieceOff_ = 0;
  bool fileStarted_ = false;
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
  out.reserve(512);  // the security headers alone take about 300 bytes
  ex.pieces.reserve(4);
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
    std::size_t at = out.size();
    out += v;
    for (std::size_t i = out.find_first_of("\r\n", at); i != std::string::npos;
         i = out.find_first_of("\r\n", i + 1)) {
      out[i] = ' ';
    }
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

void Acceptor::start() {
  if (core_.listenFd < 0) return;
  if (!core_.loops.front()->watch(core_.listenFd, EPOLLIN | EPOLLET, this)) {
    logLine("http: Accept error: accept tcp " + core_.bound + ": " + errnoText(errno));
  }
}

void Acceptor::close() {
  core_.loops.front()->timers.cancel(this);
  if (core_.listenFd >= 0) ::close(core_.listenFd);
  core_.listenFd = -1;
}

void Acceptor::acceptAll() {
  while (core_.listenFd >= 0) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(core_.listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      // Out of descriptors and the like: back off instead of spinning. The edge that brought
      // us here is spent, so the timer tries again by itself.
      delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay_ * 2, std::chrono::milliseconds(1000));
      logLine("http: Accept error: accept tcp " + core_.bound + ": " + errnoText(err) +
              "; retrying in " + std::to_string(delay_.count()) + "ms");
      paused_ = true;
      core_.loops.front()->timers.schedule(this, Clock::now() + delay_);
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    Loop& loop = *core_.loops[core_.nextLoop++ % core_.loops.size()];
    auto conn = std::make_shared<Conn>(core_, loop, fd, formatSockaddr(peer, true));
    {
      std::lock_guard lk(core_.regMu);
      core_.conns.emplace(conn.get(), conn);
    }
    auto begin = [conn] {
      conn->loop().adopt(conn);
      conn->start();
    };
    if (&loop == core_.loops.front().get()) {
      begin();
    } else {
      loop.post(std::move(begin));
    }
  }
}

// Runs fn on the acceptor's loop and waits for it; directly when no I/O thread runs.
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
  loops.front()->post([&] {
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
  }
  for (auto& loop : loops)
    loop->stop();
  for (auto& t : threads)
    t.join();
  workers.stop();
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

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
  c.runOnAcceptor([&c] { c.acceptor.close(); });
  for (auto& conn : c.liveConns()) {
    conn->loop().post([conn] { conn->close(); });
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
  for (auto& loop : c.loops) {
    if (int err = loop->error(); err != 0) {
      return fail("listen tcp " + c.opts.addr + ": epoll: " + errnoText(err));
    }
  }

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
    shown = formatSockaddr(ep.addr, false);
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

  c.listenFd = fd;
  owned.fd = -1;
  c.bound = formatSockaddr(local, false);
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
  c.ioRunning = true;
  for (auto& loop : c.loops) {
    c.ioThreads.emplace_back([&loop = *loop] {
      blockSigpipe();
      for (;;) {
        try {
          loop.run();
          return;
        } catch (const std::exception& e) {
          logLine(std::string("http: I/O thread: ") + e.what());
        }
      }
    });
  }
  c.loops.front()->post([&c] { c.acceptor.start(); });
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
  c.runOnAcceptor([&c] { c.acceptor.close(); });

  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    for (auto& conn : c.liveConns()) {
      conn->loop().post([conn] { conn->closeIfIdle(); });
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
