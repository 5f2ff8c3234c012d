#include "lib/pg/pg.hpp"

#include <gtest/gtest.h>

#include <optional>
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

// COPY ... TO STDOUT through copyTo, read back with CopyRow: every row arrives once, in order, the
// escaped texts and NULL exactly as stored, and the transaction goes on afterwards.
TEST_F(PgTest, TransactionCopiesRowsOut) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool);
  std::int64_t pid = backendPid(*pool);
  const std::vector<std::string> awkward = {
      "back\\slash", "tab\there", "new\nline", "cr\rx", "\\N", "", "\\.", "end\\", "\b\f\v",
  };
  constexpr std::int64_t kRows = 30000;  // several MiB of output, more than one socket read
  ASSERT_TRUE(pool_->exec(timeout(), "insert into " + table_ + " (id, name) values (0, null)"));
  for (std::size_t i = 0; i < awkward.size(); ++i) {
    ASSERT_TRUE(pool_->exec(timeout(), "insert into " + table_ + " (id, name) values ($1, $2)",
                            {static_cast<std::int64_t>(i + 1), awkward[i]}));
  }
  ASSERT_TRUE(pool_->exec(timeout(),
                          "insert into " + table_ +
                              " (id, name) select i, 'row ' || i || repeat('x', 100)"
                              " from generate_series($1::int8, $2::int8) i",
                          {static_cast<std::int64_t>(awkward.size() + 1), kRows}));

  std::vector<std::optional<std::string>> got;
  std::int64_t lastID = -1;
  bool inOrder = true;
  std::int64_t copied = -1;
  auto st = pool->transaction(timeout(), [&](lib::pg::Tx& tx) -> lib::Status {
    lib::pg::CopyRow row;
    auto n = tx.copyTo(
        "copy (select id, name from " + table_ + " order by id) to stdout",
        [&](std::string_view line) -> lib::Status {
          EXPECT_TRUE(line.ends_with('\n'));
          if (!row.parse(line) || row.size() != 2) return lib::fail("bad row");
          std::int64_t id = std::stoll(std::string(row.field(0)));
          inOrder = inOrder && id == lastID + 1;
          lastID = id;
          if (id <= static_cast<std::int64_t>(awkward.size())) {
            got.push_back(row.isNull(1) ? std::nullopt : std::optional(std::string(row.field(1))));
          }
          return {};
        });
    if (!n) return lib::fail(n.error());
    copied = *n;
    auto seen = tx.queryRow("select count(*) from " + table_);
    if (!seen) return lib::fail(seen.error());
    EXPECT_EQ(seen->int64(0), kRows + 1);
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(copied, kRows + 1);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(lastID, kRows);
  ASSERT_EQ(got.size(), awkward.size() + 1);
  EXPECT_FALSE(got[0].has_value());
  for (std::size_t i = 0; i < awkward.size(); ++i) {
    EXPECT_EQ(got[i + 1], awkward[i]) << i;
  }
  EXPECT_EQ(pool->stats().total, 1);
  EXPECT_EQ(backendPid(*pool), pid);
}

// How a copy out fails: the server's error part way through the rows, the wrong kind of
// statement, and the caller giving up. Each fails the transaction, so the row inserted before it
// is gone; a failure the protocol survives keeps the connection.
TEST_F(PgTest, TransactionCopyOutFailures) {
  struct Case {
    const char* name;
    std::string sql;
    int failAt;            // fn fails on this row (0: never)
    std::int64_t minRows;  // rows fn saw before the failure, at least
    const char* sqlstate;
    const char* text;  // the start of the error's text, when not a server error
    bool keepsConn;
  };
  const std::vector<Case> cases = {
      {"error after many rows",
       "copy (select 1 / (i - 20000) from generate_series(1, 30000) i)"
       " to stdout",
       0, 1, "22012", "", true},
      {"not a COPY", "select 1", 0, 0, "", "copy: not a COPY TO STDOUT", true},
      {"COPY FROM STDIN", "copy " + table_ + " (id, name) from stdin", 0, 0, "",
       "copy: not a COPY TO STDOUT", false},
      {"syntax error", "copy (selec 1) to stdout", 0, 0, "42601", "", true},
      {"caller gives up", "copy (select i from generate_series(1, 100000) i) to stdout", 10, 10, "",
       "copy: given up", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = mustPool(dsnWith(""), {.maxConns = 1});
    ASSERT_TRUE(pool);
    std::int64_t seen = 0;
    auto st = pool->transaction(timeout(), [&](lib::pg::Tx& tx) -> lib::Status {
      auto ins = tx.exec("insert into " + table_ + " (id, name) values (1, 'a')");
      if (!ins) return lib::fail(ins.error());
      auto n = tx.copyTo(c.sql, [&](std::string_view) -> lib::Status {
        if (++seen == c.failAt) return lib::fail("given up");
        return {};
      });
      if (!n) return lib::fail(n.error());
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_GE(seen, c.minRows);
    if (*c.sqlstate != 0) {
      EXPECT_EQ(st.error().sqlstate(), c.sqlstate) << st.error().text();
    } else {
      EXPECT_TRUE(st.error().text().starts_with(c.text)) << st.error().text();
    }
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(pool->stats().total, c.keepsConn ? 1 : 0);
    // The pool serves the next call either way.
    auto again = pool->queryRow(timeout(), "select 1");
    EXPECT_TRUE(again) << again.error().text();
  }
}

// A copy out whose server side blocks is cancelled when the context ends, by deadline or by
// cancellation, and its connection dropped.
TEST_F(PgTest, TransactionStopsMidCopyOutWhenTheContextEnds) {
  std::string app = uniqueName("pgcopyout");
  auto pool = mustPool(dsnWith("application_name=" + app), {.maxConns = 1});
  ASSERT_TRUE(pool);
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
      auto n = tx.copyTo(
          "copy (select i, pg_sleep(case when i = 2 then 5 else 0 end)"
          " from generate_series(1, 3) i) to stdout",
          [](std::string_view) -> lib::Status { return {}; });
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
  }
}

TEST(CopyRow, SplitsAndDecodesFields) {
  struct Case {
    std::string_view row;
    std::vector<std::optional<std::string>> want;  // empty: parse fails
  };
  const std::vector<Case> cases = {
      {"1\tabc\n", {"1", "abc"}},
      {"1\tabc", {"1", "abc"}},
      {"\\N\t\n", {std::nullopt, ""}},
      {"\t\t", {"", "", ""}},
      {"a\\tb\\nc\\\\d\\re\\b\\f\\v", {"a\tb\nc\\d\re\b\f\v"}},
      {"\\x\t\\N\\N", {"x", "NN"}},
      {"{\"v\":[1,2]}", {"{\"v\":[1,2]}"}},
      {"ab\\", {}},
  };
  lib::pg::CopyRow row;
  // A row with more fields first, so that later rows reuse (and must reset) its buffers.
  ASSERT_TRUE(row.parse("x\\ty\tx\\ty\tx\\ty\tx\\ty\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row));
    bool ok = row.parse(c.row);
    ASSERT_EQ(ok, !c.want.empty());
    if (!ok) continue;
    ASSERT_EQ(row.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(row.isNull(i), !c.want[i].has_value()) << i;
      if (c.want[i]) {
        EXPECT_EQ(row.field(i), *c.want[i]) << i;
      }
    }
  }
}

}  // namespace
