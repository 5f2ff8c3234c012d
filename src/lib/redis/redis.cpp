// The Redis pool: hiredis connections borrowed under a mutex, each command bounded by the
// context's deadline through the socket time-out, and a connection dropped after any failed round
// trip. Any thread; each call blocks on Redis.
#include "lib/redis/redis.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace lib::redis {

namespace {

using namespace std::chrono_literals;

// Keeps a bounded pool of hiredis connections and runs commands on them. Client::command leads to
// Impl::command, which sets a deadline, gets a connection from acquire, sends through roundTrip
// and hands the connection to release; ping, setEx, getDel and eval build on it. The mutex guards
// idle, total and closed, and is not held while dialling or waiting for a reply. total also counts
// connections lent out or being opened, so a path that drops one must lower it. After close,
// acquire refuses new work.
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ContextHandle = std::unique_ptr<redisContext, ContextFree>;
using ReplyHandle = std::unique_ptr<redisReply, ReplyFree>;

timeval toTimeval(std::chrono::microseconds d) {
  // A zero socket time-out means waiting without limit, and the time left may be zero or negative,
  // so the value is raised to at least 1 ms.
  d = std::max(d, std::chrono::microseconds(1000));
  timeval tv{};
  // 1500000 microseconds split into 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
  return tv;
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      // Copied by length, because a Redis string may contain zero bytes.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      // Recurses into nested arrays. An error inside an array stays an element of type Error;
      // command turns only a top-level one into a failure.
      for (std::size_t i = 0; i < r->elements; ++i)
        out.elements.push_back(convert(r->element[i]));
      break;
    // Nil replies land here, as does any reply type not listed above.
    default:
      out.type = Reply::Type::Nil;
      break;
  }
  return out;
}

std::string sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half of the byte first: SHA-1's 20 bytes give 40 lower-case digits, the form EVALSHA
  // expects.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An idle connection has nothing to read; anything readable is the server closing it.
bool alive(redisContext* c) {
  if (c->err != 0 || c->fd < 0) return false;
  pollfd p{c->fd, POLLIN, 0};
  // The zero time-out makes poll return at once, which matters because acquire calls this under
  // the mutex. A result of 1 (data or hang-up) or -1 (error) both count as dead.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

struct Client::Impl {
  Options opts;
  std::string host;
  int port = 6379;
  // Upper limit for total, set in create before the client is shared and read without the mutex.
  int poolSize = 0;

  mutable std::mutex mu;
  std::condition_variable cv;       // idle, total or closed changed
  std::vector<ContextHandle> idle;  // guarded by mu
  int total = 0;                    // guarded by mu; idle + borrowed + being opened
  bool closed = false;              // guarded by mu

  // For stats(); counted where they happen, read only by it.
  std::atomic<std::uint64_t> waits{0};
  std::atomic<std::int64_t> waitedNanos{0};
  // Failures to get a connection or finish a round trip, less those noteFailure leaves out. Error
  // replies from the server are not counted.
  std::atomic<std::uint64_t> errors{0};

  // The call's deadline: the context's, or time to dial and read once when it has none.
  Clock::time_point deadlineFor(const Context& ctx) const {
    auto d = ctx.deadline();
    return d ? *d : Clock::now() + opts.readTimeout + opts.dialTimeout;
  }

  static std::optional<Error> expired(const Context& ctx, Clock::time_point deadline) {
    // The context comes first, so a cancelled call reports its own error even when the deadline
    // has passed too.
    if (ctx.done()) return ctx.err();
    if (Clock::now() >= deadline) return Error(ErrDeadlineExceeded);
    return std::nullopt;
  }

  // Sends one command on c with the socket time-out bounded by the deadline. The error is set
  // when the connection can no longer be used.
  Result<ReplyHandle> roundTrip(redisContext* c, const std::vector<std::string_view>& args,
                                const Context& ctx, Clock::time_point deadline) {
    std::string name = lower(args.empty() ? std::string_view("command") : args.front());
    if (auto e = expired(ctx, deadline)) return failWrap(name, *e);
    // hiredis has one socket time-out for both directions; waiting for the reply is what takes
    // time, so the read time-out applies.
    auto ioLimit = std::chrono::duration_cast<std::chrono::microseconds>(opts.readTimeout);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // Remembers which limit was the tighter, to name the failure correctly below. With a 3 s read
    // time-out and 200 ms left, the socket gets 200 ms and this is true.
    bool boundByDeadline = left < ioLimit;
    // Set anew for each command, since the connection keeps the time-out of the previous one.
    if (redisSetTimeout(c, toTimeval(std::min<std::chrono::microseconds>(left, ioLimit))) !=
        REDIS_OK) {
      return failWrap(name, Error(c->errstr));
    }
    // Passing lengths beside the pointers lets arguments hold any bytes and spares them a
    // terminating zero, which a string_view doesn't promise.
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    ReplyHandle r(static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r) {
      // The socket time-out may fire a moment before the deadline by this clock, so 2 ms of slack
      // still counts as the deadline. A failure well ahead of it keeps its own message below.
      if (boundByDeadline && Clock::now() + 2ms >= deadline) {
        return failWrap(name, ctx.done() ? ctx.err() : Error(ErrDeadlineExceeded));
      }
      if (c->err == 0) return failWrap(name, Error("connection lost"));
      // hiredis reports an expired socket time-out as the bare EAGAIN text.
      if (c->err == REDIS_ERR_IO && std::string_view(c->errstr) == std::strerror(EAGAIN)) {
        return failWrap(name, Error("i/o timeout"));
      }
      return failWrap(name, Error(c->errstr));
    }
    return r;
  }

  Result<ContextHandle> dial(const Context& ctx, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // left may be negative here, but this check returns before it is used.
    if (auto e = expired(ctx, deadline)) return failWrap("connect " + opts.addr, *e);
    ContextHandle c(redisConnectWithTimeout(
        host.c_str(), port,
        toTimeval(std::min<std::chrono::microseconds>(left, opts.dialTimeout))));
    if (!c) return fail("connect " + opts.addr + ": out of memory");
    if (c->err != 0) return fail("connect " + opts.addr + ": " + c->errstr);
    // AUTH goes before SELECT, because a server with a password refuses other commands until then.
    // On any failure the handle closes the half-prepared connection.
    if (!opts.password.empty()) {
      auto r = roundTrip(c.get(), {"AUTH", opts.password}, ctx, deadline);
      if (!r) return fail(r.error());
      if ((*r)->type == REDIS_REPLY_ERROR) return fail(std::string((*r)->str, (*r)->len));
    }
    if (opts.db != 0) {
      std::string db = std::to_string(opts.db);
      auto r = roundTrip(c.get(), {"SELECT", db}, ctx, deadline);
      if (!r) return fail(r.error());
      if ((*r)->type == REDIS_REPLY_ERROR) return fail(std::string((*r)->str, (*r)->len));
    }
    return c;
  }

  Result<ContextHandle> acquire(const Context& ctx, Clock::time_point deadline) {
    // Counts the wait, if there was one, however the call leaves.
    struct WaitClock {
      Impl& client;
      std::optional<Clock::time_point> since;
      ~WaitClock() {
        // since is set only once the call has had to wait. waitClock is declared before the lock,
        // so it is destroyed after it and counts outside the mutex.
        if (!since) return;
        client.waits.fetch_add(1, std::memory_order_relaxed);
        client.waitedNanos.fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *since).count(),
            std::memory_order_relaxed);
      }
    } waitClock{*this, std::nullopt};
    std::unique_lock lk(mu);
    while (true) {
      if (closed) return fail(ErrClosed);
      while (!idle.empty()) {
        // Takes the connection released last.
        auto c = std::move(idle.back());
        idle.pop_back();
        if (alive(c.get())) return c;
        --total;
        // Closing a dead connection needs no mutex, so it is let go meanwhile. close may run in
        // that gap, hence the second test of closed.
        lk.unlock();
        c.reset();
        lk.lock();
        if (closed) return fail(ErrClosed);
      }
      if (total < poolSize) {
        // The slot is taken before unlocking, so callers dialling at the same time can't push
        // total above poolSize. A failed dial gives it back and wakes the waiters.
        ++total;
        lk.unlock();
        auto c = dial(ctx, deadline);
        if (!c) {
          lk.lock();
          --total;
          cv.notify_all();
        }
        // If close ran during the dial, the connection still serves this call and release drops it
        // afterwards.
        return c;
      }
      if (auto e = expired(ctx, deadline)) return failWrap("get connection", *e);
      if (!waitClock.since) waitClock.since = Clock::now();
      // Cancelling a context doesn't signal cv, so the wait is cut into slices of at most 50 ms
      // and expired is checked again after each.
      cv.wait_until(lk, std::min(deadline, Clock::now() + 50ms));
    }
  }

  void release(ContextHandle c, bool usable) {
    std::unique_lock lk(mu);
    // A connection that fails this test is closed when the parameter c is destroyed, after the
    // mutex has been unlocked.
    if (usable && !closed && c->err == 0) {
      idle.push_back(std::move(c));
    } else {
      --total;
    }
    // Needed in both cases: waiters can use either a returned connection or the slot a dropped one
    // leaves.
    cv.notify_all();
    lk.unlock();
  }

  void noteFailure(const Error& e) {
    // Cancelling a call or closing the client is the caller's doing, not a Redis failure.
    if (is(e, ErrCanceled) || is(e, ErrClosed)) return;
    errors.fetch_add(1, std::memory_order_relaxed);
  }

  Result<Reply> command(const Context& ctx, const std::vector<std::string_view>& args) {
    // One deadline covers waiting for a connection, dialling and the round trip together.
    auto deadline = deadlineFor(ctx);
    if (auto e = expired(ctx, deadline)) return failWrap(lower(args.front()), *e);
    auto c = acquire(ctx, deadline);
    if (!c) {
      noteFailure(c.error());
      return fail(c.error());
    }
    auto r = roundTrip(c->get(), args, ctx, deadline);
    // A failed round trip leaves the reply stream out of step: the connection goes.
    release(std::move(*c), r.has_value());
    if (!r) {
      noteFailure(r.error());
      return fail(r.error());
    }
    // The round trip itself worked, so the connection has already gone back to the pool. The
    // server's text is passed on without a prefix, which eval relies on.
    if ((*r)->type == REDIS_REPLY_ERROR) return fail(std::string((*r)->str, (*r)->len));
    return convert(r->get());
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  close();
}

std::shared_ptr<Client> Client::create(Options opts) {
  auto impl = std::make_unique<Impl>();
  std::string_view addr = opts.addr;
  // The last colon splits off the port, so "[::1]:6380" gives host "[::1]", then "::1" without
  // brackets, and port 6380. ":6380" has an empty host and means 127.0.0.1.
  auto colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  impl->host = host.empty() ? "127.0.0.1" : std::string(host);
  if (colon != std::string_view::npos) {
    impl->port = std::atoi(std::string(addr.substr(colon + 1)).c_str());
  }
  // hardware_concurrency may return 0, so at least one thread is assumed. Four threads give a pool
  // of 40.
  impl->poolSize = opts.poolSize > 0
                       ? opts.poolSize
                       : 10 * std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // Moved last, because addr and host are views into opts.addr.
  impl->opts = std::move(opts);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Result<Reply> Client::command(const Context& ctx, const std::vector<std::string_view>& args) {
  // Impl::command reads args.front(), so an empty list must stop here.
  if (args.empty()) return fail("redis: empty command");
  return impl_->command(ctx, args);
}

Status Client::ping(const Context& ctx) {
  auto r = command(ctx, {"PING"});
  if (!r) return fail(r.error());
  if (r->type != Reply::Type::Status || r->str != "PONG") return fail("ping: unexpected reply");
  return {};
}

Status Client::setEx(const Context& ctx, std::string_view key, std::string_view value,
                     std::chrono::milliseconds ttl) {
  // A named string, since the argument list holds views that must stay valid during the call.
  std::string ms = std::to_string(ttl.count());
  auto r = command(ctx, {"SET", key, value, "PX", ms});
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> Client::getDel(const Context& ctx, std::string_view key) {
  auto r = command(ctx, {"GETDEL", key});
  if (!r) return fail(r.error());
  // GETDEL reads and removes the key in one step; Nil means there was no such key.
  if (r->type == Reply::Type::Nil) return fail(ErrNil);
  return std::move(r->str);
}

Result<Reply> Client::eval(const Context& ctx, std::string_view script,
                           const std::vector<std::string_view>& keys,
                           const std::vector<std::string_view>& args) {
  std::string sha = sha1Hex(script);
  std::string numKeys = std::to_string(keys.size());
  // The key count tells the server where keys end and arguments begin: one key k with arguments a
  // and b gives EVALSHA, sha, 1, k, a, b.
  std::vector<std::string_view> cmd{"EVALSHA", sha, numKeys};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto r = command(ctx, cmd);
  // NOSCRIPT means the script did not run, so sending it again can't apply its effects twice.
  if (r || !r.error().text().starts_with("NOSCRIPT")) return r;
  // The server does not have the script (first use, restart, SCRIPT FLUSH): EVAL loads it.
  cmd[0] = "EVAL";
  cmd[1] = script;
  return command(ctx, cmd);
}

ClientStats Client::stats() const {
  ClientStats s;
  {
    // Both numbers are read under one lock so that their difference is consistent; inUse therefore
    // includes connections still being opened. The atomic counters are read separately and may be
    // slightly newer.
    std::lock_guard lk(impl_->mu);
    s.total = impl_->total;
    s.idle = static_cast<int>(impl_->idle.size());
  }
  s.inUse = s.total - s.idle;
  s.maxConns = impl_->poolSize;
  s.waits = impl_->waits.load(std::memory_order_relaxed);
  s.waited = std::chrono::nanoseconds(impl_->waitedNanos.load(std::memory_order_relaxed));
  s.errors = impl_->errors.load(std::memory_order_relaxed);
  return s;
}

void Client::close() {
  // Declared before the lock, so it is destroyed after it and the connections close outside the
  // mutex.
  std::vector<ContextHandle> drop;
  std::lock_guard lk(impl_->mu);
  impl_->closed = true;
  // Removes just the idle ones: with 5 in total and 3 idle, 2 remain, and release subtracts each
  // as it comes back. A second close finds idle empty and changes nothing.
  impl_->total -= static_cast<int>(impl_->idle.size());
  drop.swap(impl_->idle);
  // Wakes the callers waiting in acquire, which then see closed and return ErrClosed.
  impl_->cv.notify_all();
}

}  // namespace lib::redis
