// The pool: connections borrowed and returned under a deadline, replaced when broken or old,
// and the Pool calls, each run on one borrowed connection. Any thread.

#include "lib/pg/pg.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/pg/call.hpp"
#include "lib/pg/conn.hpp"
#include "lib/pg/dsn.hpp"
#include "lib/pg/lookup_batcher.hpp"
#include "lib/pg/loop_lookups.hpp"
#include "lib/pg/row.hpp"
#include "lib/pg/session.hpp"
#include "lib/pg/transaction.hpp"

namespace lib::pg {

using detail::Call;
using detail::Conn;
using detail::expired;

struct Pool::Impl {
  detail::ConnSettings settings;
  int maxConns = 0;
  std::chrono::seconds maxLifetime{0};
  std::chrono::milliseconds defaultTimeout{0};

  // Guards idle, total and closed.
  mutable std::mutex mu;
  // Waited on with mu for a connection to come back (and by close() for the last one).
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently returned last; guarded by mu
  int total = 0;                            // idle + borrowed + being opened; guarded by mu
  bool closed = false;                      // guarded by mu

  // For stats(); counted where they happen, read only by it.
  std::atomic<std::uint64_t> waits{0};
  std::atomic<std::int64_t> waitedNanos{0};
  std::atomic<std::uint64_t> errors{0};

  // lookupRow's pipelines in flight at most; 0: lookups run as queryRow.
  int lookupConns = 0;
  // Borrows connections through withConn below.
  std::unique_ptr<detail::LookupBatcher> lookups;

  Clock::time_point deadlineFor(const Context& ctx) const {
    auto d = ctx.deadline();
    return d ? *d : Clock::now() + defaultTimeout;
  }

  bool expiredByAge(const Conn& c) const { return Clock::now() - c.born >= maxLifetime; }

  // A failed call counts unless the server refused its statement or its caller gave up.
  void noteFailure(const Error& e) {
    if (is(e, ErrCanceled) || is(e, ErrPoolClosed) || !sqlstateOf(e).empty()) return;
    errors.fetch_add(1, std::memory_order_relaxed);
  }

  Result<std::unique_ptr<Conn>> acquire(const Context& ctx, Clock::time_point deadline) {
    auto c = take(ctx, deadline);
    if (!c) noteFailure(c.error());
    return c;
  }

  Result<std::unique_ptr<Conn>> take(const Context& ctx, Clock::time_point deadline) {
    // A call whose time is already up sends nothing.
    if (auto e = expired(ctx, deadline)) return failWrap("acquire connection", *e);
    // Counts the wait, if there was one, however the call leaves.
    struct WaitClock {
      Impl& pool;
      std::optional<Clock::time_point> since;
      ~WaitClock() {
        if (!since) return;
        pool.waits.fetch_add(1, std::memory_order_relaxed);
        pool.waitedNanos.fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *since).count(),
            std::memory_order_relaxed);
      }
    } waitClock{*this, std::nullopt};
    std::unique_lock lk(mu);
    while (true) {
      if (closed) return fail(ErrPoolClosed);
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        lk.unlock();
        if (!expiredByAge(*c) && detail::alive(*c)) return c;
        c.reset();
        lk.lock();
        --total;
        if (closed) return fail(ErrPoolClosed);
      }
      if (total < maxConns) {
        ++total;
        lk.unlock();
        auto c = detail::connect(settings, ctx, deadline);
        if (!c) {
          lk.lock();
          --total;
          cv.notify_all();
        }
        return c;
      }
      if (auto e = expired(ctx, deadline)) return failWrap("acquire connection", *e);
      if (!waitClock.since) waitClock.since = Clock::now();
      cv.wait_until(lk, std::min(deadline, Clock::now() + detail::kWaitSlice));
    }
  }

  void release(std::unique_ptr<Conn> c) {
    bool keep = !c->broken && PQstatus(c->pg.get()) == CONNECTION_OK &&
                PQtransactionStatus(c->pg.get()) == PQTRANS_IDLE && !expiredByAge(*c);
    std::unique_lock lk(mu);
    if (keep && !closed) {
      idle.push_back(std::move(c));
    } else {
      --total;
    }
    // One connection serves one waiter; waking them all only makes them race for it. close()
    // waits on the same variable for the last connection.
    if (closed) {
      cv.notify_all();
    } else {
      cv.notify_one();
    }
    lk.unlock();
  }

  // Runs fn on a borrowed connection; once more on a fresh one if the first failed before
  // sending anything (a connection that died while idle).
  template <class T, class Fn>
  Result<T> withConn(const Context& ctx, Fn&& fn) {
    auto deadline = deadlineFor(ctx);
    for (int attempt = 0;; ++attempt) {
      auto c = acquire(ctx, deadline);
      if (!c) return fail(c.error());
      Call call(**c, ctx, deadline);
      Result<T> r = fn(call);
      release(std::move(*c));
      if (r || !call.notSent || attempt > 0) {
        if (!r) noteFailure(r.error());
        return r;
      }
    }
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  close();
}

Result<std::shared_ptr<Pool>> Pool::create(std::string_view dsn, PoolOptions opts) {
  auto settings = detail::parseDsn(dsn);
  if (!settings) return fail(settings.error());
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(*settings);
  impl->maxConns = opts.maxConns > 0
                       ? opts.maxConns
                       : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  impl->maxLifetime = opts.maxLifetime;
  impl->defaultTimeout = opts.defaultTimeout;
  impl->lookupConns = std::min(opts.lookupConns, impl->maxConns);
  if (impl->lookupConns <= 0) impl->lookupConns = 0;
  impl->lookups = std::make_unique<detail::LookupBatcher>(
      impl->lookupConns,
      [p = impl.get()](const Context& ctx, const auto& fn) { return p->withConn<void>(ctx, fn); });
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Status Pool::ping(const Context& ctx) {
  return impl_->withConn<void>(ctx, [](Call& call) -> Status {
    auto r = call.run("select 1", {});
    if (!r) return failWrap("ping", r.error());
    return {};
  });
}

Result<Rows> Pool::query(const Context& ctx, std::string_view sql, const Params& params) {
  return impl_->withConn<Rows>(ctx, [&](Call& call) -> Result<Rows> {
    auto r = call.run(sql, params);
    if (!r) return fail(r.error());
    return detail::toRows(r->get());
  });
}

Result<Row> Pool::queryRow(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = query(ctx, sql, params);
  if (!rows) return fail(rows.error());
  if (rows->rows.empty()) return fail(ErrNoRows);
  return std::move(rows->rows.front());
}

Result<Row> Pool::lookupRow(const Context& ctx, std::string_view sql, const Params& params) {
  Impl& p = *impl_;
  if (p.lookupConns <= 0) return queryRow(ctx, sql, params);
  return p.lookups->lookup(ctx, p.deadlineFor(ctx), sql, params);
}

void Pool::lookupRowAsync(const Context& ctx, std::string_view sql, const Params& params,
                          RowThen then) {
  if (LoopLookups* loop = LoopLookups::forThread(*this)) {
    loop->lookup(impl_->deadlineFor(ctx), sql, params, std::move(then));
    return;
  }
  sharedLookupAsync(impl_->deadlineFor(ctx), sql, params, std::move(then));
}

void Pool::sharedLookupAsync(Clock::time_point deadline, std::string_view sql, const Params& params,
                             RowThen then) {
  impl_->lookups->lookupAsync(deadline, sql, params, std::move(then));
}

Result<std::unique_ptr<Conn>> Pool::open(Clock::time_point deadline) {
  return detail::connect(impl_->settings, Context(), deadline);
}

Result<std::int64_t> Pool::exec(const Context& ctx, std::string_view sql, const Params& params) {
  return impl_->withConn<std::int64_t>(ctx, [&](Call& call) -> Result<std::int64_t> {
    auto r = call.run(sql, params);
    if (!r) return fail(r.error());
    return detail::rowsAffected(r->get());
  });
}

Status Pool::batch(const Context& ctx, const std::vector<Statement>& stmts) {
  if (stmts.empty()) return {};
  return impl_->withConn<void>(ctx, [&](Call& call) { return call.batch(stmts); });
}

Status Pool::transaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  return impl_->withConn<void>(ctx, [&](Call& call) -> Status {
    // A BEGIN that never reached the server may be retried on a fresh connection; once fn has
    // run, nothing is.
    if (auto st = call.simple("BEGIN", "begin"); !st) return st;
    Tx::Impl impl{call};
    Tx tx(impl);
    Status st = fn(tx);
    st = call.endTransaction(std::move(st), impl.copying);
    call.notSent = false;
    return st;
  });
}

Status Pool::withSession(const Context& ctx, const std::function<Status(Session&)>& fn) {
  auto deadline = impl_->deadlineFor(ctx);
  auto c = impl_->acquire(ctx, deadline);
  if (!c) return fail(c.error());
  Session::Impl held{**c, deadline};
  Session session(held);
  Status st = fn(session);
  (*c)->broken = true;  // closed by release, not reused
  impl_->release(std::move(*c));
  return st;
}

void Pool::close() {
  impl_->lookups->stop();
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::unique_lock lk(impl_->mu);
    impl_->closed = true;
    drop = std::move(impl_->idle);
    impl_->idle.clear();
    impl_->total -= static_cast<int>(drop.size());
    impl_->cv.notify_all();
    impl_->cv.wait(lk, [&] { return impl_->total == 0; });
  }
}

PoolStats Pool::stats() const {
  std::lock_guard lk(impl_->mu);
  PoolStats s;
  s.total = impl_->total;
  s.idle = static_cast<int>(impl_->idle.size());
  s.inUse = s.total - s.idle;
  s.maxConns = impl_->maxConns;
  s.waits = impl_->waits.load(std::memory_order_relaxed);
  s.waited = std::chrono::nanoseconds(impl_->waitedNanos.load(std::memory_order_relaxed));
  s.errors = impl_->errors.load(std::memory_order_relaxed);
  return s;
}

}  // namespace lib::pg
