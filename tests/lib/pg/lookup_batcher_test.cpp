/*
 * Checks the pool's single-row lookups, both waiting and callback style, against a live PostgreSQL
 * server with one connection allowed for lookups, so concurrent calls have to share it. Worker
 * threads and callbacks tally outcomes in atomics or under a mutex, and the main thread judges the
 * totals after joining or waiting for them. Tests that need rows take their table from the fixture
 * but open a pool of their own, so its limits are known. The deadline and closing tests first
 * occupy the lookup connection with pg_sleep and then act while it is busy.
 */
#include "lib/pg/pg.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/pg/pg_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using lib::Context;
using pgtest::dsnWith;
using pgtest::mustPool;
using pgtest::PgTest;
using pgtest::timeout;

// Concurrent lookups on one pipeline connection: every caller gets its own row, its own "no
// rows" or its own error, whatever else travelled in the same round trip.
TEST_F(PgTest, LookupsSharingRoundTripsKeepTheirOwnAnswers) {
  // maxConns leaves room for three more connections, so the peak check at the end fails if lookups
  // spread beyond the single one lookupConns allows.
  auto pool = mustPool(dsnWith(""), {.maxConns = 4, .lookupConns = 1});
  ASSERT_TRUE(pool);
  for (int id = 1; id <= 20; ++id) {
    ASSERT_TRUE(pool->exec(timeout(), "insert into " + table_ + " (id, name) values ($1, $2)",
                           {id, "n" + std::to_string(id)}));
  }
  std::string select = "select id, name from " + table_ + " where id = $1";
  std::atomic<int> wrong{0}, peakBusy{0};
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      // Only this thread writes peakBusy, so the separate load and store lose no update.
      peakBusy = std::max(peakBusy.load(), pool->stats().inUse);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Thread 3 at step 0 asks for 21 % 25 + 1 = 22, which is missing; at step 5 it asks for 26
        // % 25 + 1 = 2.
        int id = (t * 7 + i) % 25 + 1;  // 21..25 do not exist
        if (i % 20 == 19) {
          // A statement that fails on the server, between the others.
          auto bad = pool->lookupRow(timeout(), "select $1::int / 0", {id});
          if (bad || bad.error().sqlstate() != "22012") ++wrong;
          continue;
        }
        auto row = pool->lookupRow(timeout(), select, {id});
        if (id > 20) {
          if (row || !lib::is(row.error(), lib::pg::ErrNoRows)) ++wrong;
        } else if (!row || row->int64(0) != id || row->text(1) != "n" + std::to_string(id)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& c : callers)
    c.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(peakBusy, 1) << "lookups kept more connections busy than allowed";
}

TEST_F(PgTest, LookupReplansAfterSchemaChangeAndReportsFailedPrepare) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 1, .lookupConns = 1});
  ASSERT_TRUE(pool);
  std::string select = "select * from " + table_ + " where id = $1";
  ASSERT_TRUE(pool->exec(timeout(), "insert into " + table_ + " (id, name) values (1, 'a')"));
  auto before = pool->lookupRow(timeout(), select, {1});
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->size(), 3u);
  // PostgreSQL refuses to run a prepared select * whose result columns have changed, so a
  // statement prepared by the first lookup has to be prepared afresh for the next one.
  ASSERT_TRUE(pool->exec(timeout(), "alter table " + table_ + " add column extra int default 7"));
  auto after = pool->lookupRow(timeout(), select, {1});
  ASSERT_TRUE(after) << after.error().text();
  ASSERT_EQ(after->size(), 4u);
  EXPECT_EQ(after->int64(3), 7);

  // Several callers of a statement that cannot be prepared all learn why, in one pipeline or not.
  std::vector<std::thread> callers;
  std::atomic<int> told{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      auto r = pool->lookupRow(timeout(), "select nosuchcolumn from " + table_, {});
      if (!r && r.error().sqlstate() == "42703") ++told;
    });
  }
  for (auto& c : callers)
    c.join();
  EXPECT_EQ(told, 6);
  EXPECT_TRUE(pool->lookupRow(timeout(), select, {1}));
}

// A caller that runs out of time stops waiting at its deadline, queued or in flight; the
// others' lookups are not failed by it.
TEST(PgPool, LookupWaitersKeepTheirOwnDeadlines) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 2, .lookupConns = 1});
  ASSERT_TRUE(pool);
  std::atomic<bool> slowOk{false};
  std::thread slow([&] {
    auto r = pool->lookupRow(timeout(), "select pg_sleep(0.5)", {});
    slowOk = r.has_value();
  });
  // The slow lookup gets 100 ms to occupy the connection, which leaves it busy for about 400 ms
  // more.
  std::this_thread::sleep_for(100ms);

  auto start = lib::Clock::now();
  auto queued = pool->lookupRow(timeout(150ms), "select 1", {});
  auto waited = lib::Clock::now() - start;
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().text(), "acquire connection: context deadline exceeded");
  EXPECT_LT(waited, 400ms);

  lib::Canceller cancel;
  auto ctx = Context::background().withCancel(cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto cancelled = pool->lookupRow(ctx, "select 2", {});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(lib::is(cancelled.error(), lib::ErrCanceled)) << cancelled.error().text();

  slow.join();
  EXPECT_TRUE(slowOk);
  auto after = pool->lookupRow(timeout(), "select 3", {});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->int64(0), 3);
}

// Callers that must not block get every answer through the callback, mixed with waiting
// callers in the same pipelines, and a closing pool still answers what was queued.
TEST_F(PgTest, AsyncLookupsAnswerThroughTheCallback) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 2, .lookupConns = 1});
  ASSERT_TRUE(pool);
  for (int id = 1; id <= 10; ++id) {
    ASSERT_TRUE(pool->exec(timeout(), "insert into " + table_ + " (id, name) values ($1, $2)",
                           {id, "n" + std::to_string(id)}));
  }
  std::string select = "select name from " + table_ + " where id = $1";
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0, wrong = 0;
  constexpr int kAsync = 200;
  for (int i = 0; i < kAsync; ++i) {
    int id = i % 12 + 1;  // 11 and 12 do not exist
    // id is captured by value because the callback can run after this iteration has ended; the
    // counters go by reference and are guarded by mu.
    pool->lookupRowAsync(timeout(), select, {id}, [&, id](lib::Result<lib::pg::Row> r) {
      bool ok = id > 10 ? !r && lib::is(r.error(), lib::pg::ErrNoRows)
                        : r && r->text(0) == "n" + std::to_string(id);
      std::lock_guard lk(mu);
      if (!ok) ++wrong;
      ++answered;
      cv.notify_all();
    });
    if (i % 50 == 0) {
      auto row = pool->lookupRow(timeout(), select, {3});
      EXPECT_TRUE(row && row->text(0) == "n3");
    }
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return answered == kAsync; })) << answered;
    EXPECT_EQ(wrong, 0);
  }

  std::atomic<int> closedAnswers{0};
  // The sleeping lookup holds the only lookup connection for 200 ms, so the five after it are
  // still waiting when close is called.
  pool->lookupRowAsync(timeout(), "select pg_sleep(0.2)", {}, [&](auto) { ++closedAnswers; });
  for (int i = 0; i < 5; ++i) {
    pool->lookupRowAsync(timeout(), select, {1}, [&](auto) { ++closedAnswers; });
  }
  pool->close();
  // Read straight after close with no further wait: close must not return before 1 + 5 callbacks
  // have run, whether with a row or an error.
  EXPECT_EQ(closedAnswers, 6);
  // Seeding with another error makes a callback that never ran fail the ErrPoolClosed check. The
  // result is read at once, so on a closed pool the callback has to run before lookupRowAsync
  // returns.
  lib::Result<lib::pg::Row> late = lib::fail("unset");
  pool->lookupRowAsync(timeout(), select, {1}, [&](lib::Result<lib::pg::Row> r) { late = r; });
  ASSERT_FALSE(late);
  EXPECT_TRUE(lib::is(late.error(), lib::pg::ErrPoolClosed));
}

}  // namespace
