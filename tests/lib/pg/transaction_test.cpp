#include "lib/pg/pg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/pg/pg_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using lib::pg::Pool;
using pgtest::dsnWith;
using pgtest::mustPool;
using pgtest::PgTest;
using pgtest::serverConns;
using pgtest::timeout;
using pgtest::uniqueName;

std::int64_t backendPid(Pool& pool) {
  auto row = pool.queryRow(timeout(), "select pg_backend_pid()");
  EXPECT_TRUE(row) << row.error().text();
  return row ? row->int64(0) : -1;
}

// One COPY row of the test table: id and name, the name escaped as COPY's text format needs.
std::string copyRow(std::int64_t id, std::string_view name) {
  std::string line = std::to_string(id) + '\t';
  lib::pg::appendCopyField(line, name);
  return line + '\n';
}

TEST_F(PgTest, TransactionCopiesRowsExactlyInPieces) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool);
  std::int64_t pid = backendPid(*pool);
  const std::vector<std::string> awkward = {
      "back\\slash", "tab\there", "new\nline", "cr\rx", "\\N", "", "\\.", "end\\",
  };
  constexpr int kRows = 30000;  // a few MiB, so libpq's buffer fills and the sends must wait
  std::int64_t copied = -1;
  auto st = pool->transaction(timeout(), [&](lib::pg::Tx& tx) -> lib::Status {
    auto first = tx.exec("insert into " + table_ + " (id, name) values ($1, $2)", {0, "before"});
    if (!first) return lib::fail(first.error());
    if (auto st = tx.copyFrom("copy " + table_ + " (id, name) from stdin"); !st) return st;
    std::string piece;
    for (int i = 1; i <= kRows; ++i) {
      piece += i <= static_cast<int>(awkward.size())
                   ? copyRow(i, awkward[i - 1])
                   : copyRow(i, "row " + std::to_string(i) + std::string(100, 'x'));
      // Pieces need not end on a row boundary.
      if (piece.size() >= 65536) {
        if (auto st = tx.copyData(std::string_view(piece).substr(0, 40000)); !st) return st;
        piece.erase(0, 40000);
      }
    }
    if (auto st = tx.copyData(piece); !st) return st;
    auto n = tx.copyEnd();
    if (!n) return lib::fail(n.error());
    copied = *n;
    // The transaction goes on after the COPY.
    auto seen = tx.queryRow("select count(*) from " + table_);
    if (!seen) return lib::fail(seen.error());
    EXPECT_EQ(seen->int64(0), kRows + 1);
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(copied, kRows);
  EXPECT_EQ(count(), kRows + 1);
  auto rows = pool->query(timeout(),
                          "select name from " + table_ +
                              " where id between 1 and $1 "
                              "order by id",
                          {static_cast<std::int64_t>(awkward.size())});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->rows.size(), awkward.size());
  for (std::size_t i = 0; i < awkward.size(); ++i) {
    EXPECT_EQ(rows->rows[i].text(0), awkward[i]) << i;
  }
  // The connection went back to the pool and is used again.
  EXPECT_EQ(pool->stats().total, 1);
  EXPECT_EQ(backendPid(*pool), pid);
}

TEST_F(PgTest, TransactionIsAllOrNone) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool);
  std::int64_t pid = backendPid(*pool);
  std::string insert = "insert into " + table_ + " (id, name) values ($1, $2)";
  std::string copy = "copy " + table_ + " (id, name) from stdin";
  struct Case {
    const char* name;
    std::string data;      // COPY data after the insert of row 0
    bool finish;           // whether fn ends the COPY
    bool failAfter;        // whether fn then returns an error of its own
    std::string sqlstate;  // of the error, or empty
    std::string text;      // the error's text when it has no SQLSTATE
  };
  const Case cases[] = {
      {"duplicate key in the COPY", copyRow(1, "a") + copyRow(1, "b"), true, false, "23505", ""},
      {"duplicate of the insert", copyRow(2, "a") + copyRow(0, "c"), true, false, "23505", ""},
      {"malformed row", copyRow(1, "a") + "x\ty\n", true, false, "22P02", ""},
      {"too many fields", "1\ta\tb\tc\n", true, false, "22P04", ""},
      {"caller gives up mid-COPY", copyRow(1, "a"), false, true, "", "given up"},
      {"caller leaves the COPY open", copyRow(1, "a"), false, false, "",
       "commit: COPY left unfinished"},
      {"caller fails after the COPY", copyRow(1, "a"), true, true, "", "given up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = pool->transaction(timeout(), [&](lib::pg::Tx& tx) -> lib::Status {
      if (auto r = tx.exec(insert, {0, "zero"}); !r) return lib::fail(r.error());
      if (auto st = tx.copyFrom(copy); !st) return st;
      if (auto st = tx.copyData(c.data); !st) return st;
      if (c.finish) {
        if (auto n = tx.copyEnd(); !n) return lib::fail(n.error());
      }
      if (c.failAfter) return lib::fail("given up");
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(lib::sqlstateOf(st.error()), c.sqlstate) << st.error().text();
    if (c.sqlstate.empty()) {
      EXPECT_EQ(st.error().text(), c.text);
    }
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(backendPid(*pool), pid);
  }

  // A failed statement whose error the caller drops still fails the transaction.
  auto ignored = pool->transaction(timeout(), [&](lib::pg::Tx& tx) -> lib::Status {
    (void)tx.exec(insert, {0, "zero"});
    (void)tx.exec(insert, {0, "again"});
    return {};
  });
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().text(), "commit: a statement of the transaction failed");
  EXPECT_EQ(count(), 0);

  // Statements out of turn are refused without touching the connection.
  auto outOfTurn = pool->transaction(timeout(), [&](lib::pg::Tx& tx) -> lib::Status {
    EXPECT_FALSE(tx.copyData("1\ta\n"));
    EXPECT_FALSE(tx.copyEnd());
    if (auto st = tx.copyFrom(copy); !st) return st;
    EXPECT_FALSE(tx.exec(insert, {5, "e"}));
    if (auto st = tx.copyData(copyRow(5, "e")); !st) return st;
    if (auto n = tx.copyEnd(); !n) return lib::fail(n.error());
    return {};
  });
  ASSERT_TRUE(outOfTurn) << outOfTurn.error().text();
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(backendPid(*pool), pid);
}

// A COPY whose server side blocks (a trigger sleeps on one row) is cancelled when the context
// ends, by deadline or by cancellation; the connection is dropped, which ends the transaction.
TEST_F(PgTest, TransactionStopsMidCopyWhenTheContextEnds) {
  std::string fn = uniqueName("pgslow");
  ASSERT_TRUE(pool_->exec(timeout(), "create function " + fn +
                                         "() returns trigger language plpgsql as $$ begin "
                                         "if new.name = 'slow' then perform pg_sleep(5); end if; "
                                         "return new; end $$"));
  ASSERT_TRUE(pool_->exec(timeout(), "create trigger slow before insert on " + table_ +
                                         " for each row execute function " + fn + "()"));
  std::string app = uniqueName("pgcopy");
  auto pool = mustPool(dsnWith("application_name=" + app), {.maxConns = 1});
  ASSERT_TRUE(pool);
  std::string copy = "copy " + table_ + " (id, name) from stdin";

  for (bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancelled" : "deadline");
    lib::Canceller cancel;
    auto ctx = byCancel ? timeout().withCancel(cancel) : timeout(300ms);
    std::thread canceller([&] {
      if (!byCancel) return;
      std::this_thread::sleep_for(300ms);
      cancel.cancel();
    });
    auto start = lib::Clock::now();
    auto st = pool->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
      if (auto st = tx.copyFrom(copy); !st) return st;
      if (auto st = tx.copyData(copyRow(1, "a") + copyRow(2, "slow") + copyRow(3, "c")); !st) {
        return st;
      }
      auto n = tx.copyEnd();
      if (!n) return lib::fail(n.error());
      return {};
    });
    auto elapsed = lib::Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(lib::is(st.error(), byCancel ? lib::ErrCanceled : lib::ErrDeadlineExceeded))
        << st.error().text();
    EXPECT_TRUE(st.error().text().starts_with("copy: ")) << st.error().text();
    EXPECT_LT(elapsed, 2s);

    std::int64_t left = -1;
    for (int i = 0; i < 100 && left != 0; ++i) {
      left = serverConns(*pool_, app);
      if (left != 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(pool->stats().total, 0);
    EXPECT_EQ(count(), 0);
  }

  // Time that runs out between two pieces stops the next one before it is sent.
  auto late = pool->transaction(timeout(300ms), [&](lib::pg::Tx& tx) -> lib::Status {
    if (auto st = tx.copyFrom(copy); !st) return st;
    if (auto st = tx.copyData(copyRow(1, "a")); !st) return st;
    std::this_thread::sleep_for(400ms);
    return tx.copyData(copyRow(2, "b"));
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "copy: context deadline exceeded");
  EXPECT_EQ(count(), 0);

  // The pool opens a fresh connection for the next transaction.
  auto again = pool->transaction(timeout(), [&](lib::pg::Tx& tx) -> lib::Status {
    if (auto st = tx.copyFrom(copy); !st) return st;
    if (auto st = tx.copyData(copyRow(1, "a")); !st) return st;
    if (auto n = tx.copyEnd(); !n) return lib::fail(n.error());
    return {};
  });
  EXPECT_TRUE(again) << again.error().text();
  EXPECT_EQ(count(), 1);
  (void)pool_->exec(timeout(), "drop table " + table_);
  (void)pool_->exec(timeout(), "drop function " + fn);
}

}  // namespace
