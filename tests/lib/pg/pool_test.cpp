/*
 * Drives the connection pool against a live PostgreSQL server and checks its cap, deadlines,
 * cancellation, counters, recovery after a restart and closing. Server-side pg_sleep calls keep
 * connections busy for a known time, and client-side sleeps place the next step inside that time,
 * so the timing checks use bounds with slack instead of exact values. Where the server's own view
 * matters, a pool gets a unique application_name and a second pool counts the sessions under it.
 */
#include "lib/pg/pg.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/pg/pg_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using lib::Context;
using pgtest::dsnWith;
using pgtest::mustPool;
using pgtest::serverConns;
using pgtest::timeout;
using pgtest::uniqueName;

TEST(PgPool, OptionsCapConnectionsOverTheDsn) {
  std::string app = uniqueName("pgcap");
  // The DSN asks for 50 connections and the options for 2, so the 2 seen below can only come from
  // the options.
  auto pool = mustPool(dsnWith("pool_max_conns=50&application_name=" + app), {.maxConns = 2});
  auto observer = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool && observer);

  std::atomic<int> ok{0}, peak{0};
  std::vector<std::thread> threads;
  auto start = lib::Clock::now();
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = pool->exec(timeout(), "select pg_sleep(0.15)");
      if (r) ++ok;
      int total = pool->stats().total;
      int seen = peak.load();
      // Raises peak to total without losing a higher value from another thread: a failed exchange
      // reloads seen, and the loop ends once total is no longer above it.
      while (total > seen && !peak.compare_exchange_weak(seen, total)) {
      }
    });
  }
  // At 100 ms the first pair of 150 ms sleeps is still running, so both connections are open when
  // the observer counts.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(serverConns(*observer, app), 2);
  for (auto& t : threads)
    t.join();
  auto elapsed = lib::Clock::now() - start;

  EXPECT_EQ(ok, 6);
  EXPECT_LE(peak, 2);
  EXPECT_EQ(pool->stats().maxConns, 2);
  // Six sleeps through two connections take three rounds.
  EXPECT_GE(elapsed, 440ms);
}

TEST(PgPool, StatementCancelledAtDeadline) {
  std::string app = uniqueName("pgcancel");
  auto pool = mustPool(dsnWith("application_name=" + app), {.maxConns = 1});
  auto observer = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool && observer);
  // Opens the connection beforehand, so that the 200 ms below go to the statement and not to
  // connecting.
  ASSERT_TRUE(pool->ping(timeout()));

  auto start = lib::Clock::now();
  auto r = pool->exec(timeout(200ms), "select pg_sleep(5)");
  auto elapsed = lib::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(lib::is(r.error(), lib::ErrDeadlineExceeded)) << r.error().text();
  EXPECT_EQ(r.error().text(), "query: context deadline exceeded");
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 1s);

  // The server stopped the statement and the pool dropped the connection.
  std::int64_t left = -1;
  // The server may end a session a little after the client lets go of it, so this polls up to 50
  // times, 20 ms apart, about a second in all.
  for (int i = 0; i < 50 && left != 0; ++i) {
    left = serverConns(*observer, app);
    if (left != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(pool->stats().total, 0);
  // Opens a new connection, the one still idle after the late call below.
  EXPECT_TRUE(pool->ping(timeout()));

  // A call whose deadline has passed sends nothing and keeps the connection.
  auto late = pool->exec(timeout(0ms), "select pg_sleep(5)");
  ASSERT_FALSE(late);
  EXPECT_TRUE(lib::is(late.error(), lib::ErrDeadlineExceeded));
  EXPECT_EQ(pool->stats().idle, 1);
}

TEST(PgPool, CancelledContextStopsTheStatement) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool);
  lib::Canceller cancel;
  auto ctx = timeout().withCancel(cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto start = lib::Clock::now();
  auto r = pool->exec(ctx, "select pg_sleep(5)");
  // Joined before an assertion can return from the test, since destroying a joinable std::thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(lib::is(r.error(), lib::ErrCanceled)) << r.error().text();
  EXPECT_LT(lib::Clock::now() - start, 1s);
}

TEST(PgPool, WaiterGivesUpWhenAllConnectionsAreBusy) {
  // The same 150 ms limit comes once from the context and once from the pool's defaultTimeout,
  // which covers a context with no deadline; both must end in the same error.
  for (bool explicitDeadline : {true, false}) {
    SCOPED_TRACE(explicitDeadline ? "context deadline" : "default timeout");
    auto pool = mustPool(dsnWith(""), {.maxConns = 1, .defaultTimeout = 150ms});
    ASSERT_TRUE(pool);
    std::thread holder([&] { EXPECT_TRUE(pool->exec(timeout(), "select pg_sleep(0.4)")); });
    // Lets the holder take the only connection. About 300 ms of its 400 ms sleep then remain, so a
    // 150 ms wait runs out first.
    std::this_thread::sleep_for(100ms);

    auto start = lib::Clock::now();
    auto r = pool->ping(explicitDeadline ? timeout(150ms) : Context::background());
    auto elapsed = lib::Clock::now() - start;
    holder.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(lib::is(r.error(), lib::ErrDeadlineExceeded)) << r.error().text();
    EXPECT_EQ(r.error().text(), "acquire connection: context deadline exceeded");
    EXPECT_GE(elapsed, 140ms);
    EXPECT_LT(elapsed, 450ms);
  }
}

TEST(PgPool, StatsCountWaitsAndFailuresButNotRefusedStatements) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool);
  std::thread holder([&] { EXPECT_TRUE(pool->exec(timeout(), "select pg_sleep(0.3)")); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(pool->ping(timeout(2s)));  // waits for the holder's connection
  holder.join();
  auto s = pool->stats();
  EXPECT_EQ(s.waits, 1u);
  // The holder sleeps 300 ms and the ping starts about 100 ms in, so the wait is near 200 ms.
  EXPECT_GE(s.waited, 150ms);
  EXPECT_LT(s.waited, 1s);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.maxConns, 1);
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.idle, 1);

  // The server refusing a statement is the caller's business, not the pool's.
  ASSERT_FALSE(pool->exec(timeout(), "select no_such_column"));
  EXPECT_EQ(pool->stats().errors, 0u);
  // A caller that gives up is not a failure either.
  lib::Canceller cancel;
  auto cancelled = Context::background().withCancel(cancel);
  cancel.cancel();
  ASSERT_FALSE(pool->ping(cancelled));
  EXPECT_EQ(pool->stats().errors, 0u);
  // A statement past its deadline is.
  ASSERT_FALSE(pool->exec(timeout(100ms), "select pg_sleep(1)"));
  EXPECT_EQ(pool->stats().errors, 1u);

  // So is a server that cannot be reached.
  auto dead = mustPool("postgres://nobody@127.0.0.1:1/none?connect_timeout=1", {.maxConns = 1});
  // Building the pool succeeds with no server behind the address; the failure appears at the first
  // ping, counts once and leaves total at 0.
  ASSERT_TRUE(dead);
  ASSERT_FALSE(dead->ping(timeout(2s)));
  EXPECT_EQ(dead->stats().errors, 1u);
  EXPECT_EQ(dead->stats().total, 0);
}

TEST(PgPool, ReconnectsAfterServerRestart) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 3});
  ASSERT_TRUE(pool);
  // Several idle connections, all of which the restart kills.
  std::vector<std::thread> threads;
  // The sleeps are meant to overlap, so that no thread can reuse another's connection and the pool
  // has to open all three.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(pool->exec(timeout(), "select pg_sleep(0.05)")); });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_EQ(pool->stats().idle, 3);

  auto other = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(other);

  testsupport::stack("pg-stop");
  // While the server is down, calls fail fast with the reason.
  auto down = other->ping(timeout(2s));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("connect: ")) << down.error().text();
  testsupport::stack("pg-start");

  // The first call after the restart finds the dead idle connections and reconnects.
  auto row = pool->queryRow(timeout(), "select 41 + $1::int", {1});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->int64(0), 42);
  // All three dead connections are gone from the count, and the one left is the replacement.
  EXPECT_EQ(pool->stats().total, 1);
  EXPECT_TRUE(pool->batch(timeout(), {{"select 1", {}}}));
  EXPECT_TRUE(other->ping(timeout()));
}

TEST(PgPool, CloseWaitsForBorrowedConnections) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 2});
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->ping(timeout()));  // one idle connection for close to drop at once
  std::atomic<bool> slowOk{false};
  std::thread borrower([&] { slowOk = pool->exec(timeout(), "select pg_sleep(0.4)").has_value(); });
  std::this_thread::sleep_for(100ms);

  auto start = lib::Clock::now();
  pool->close();
  auto waited = lib::Clock::now() - start;
  // Close waits for the connection, not for the thread's store to slowOk, so the join must come
  // before the check.
  borrower.join();
  EXPECT_TRUE(slowOk);
  EXPECT_GE(waited, 200ms);
  EXPECT_EQ(pool->stats().total, 0);

  auto after = pool->ping(timeout());
  ASSERT_FALSE(after);
  EXPECT_TRUE(lib::is(after.error(), lib::pg::ErrPoolClosed));
}

}  // namespace
