/*
 * Exercises the pool's exec, query, queryRow and batch against a live PostgreSQL server, with
 * attention to what a failed call leaves behind. The fixture supplies the pool, a table and a row
 * count. Most tests provoke an error and then check both how it is reported and that the rows and
 * the connection are as they should be.
 */
#include "lib/pg/pg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/pg/pg_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using lib::pg::Param;
using pgtest::dsnWith;
using pgtest::mustPool;
using pgtest::PgTest;
using pgtest::timeout;

TEST_F(PgTest, UniqueViolationCarriesSqlstateThroughWrapping) {
  std::string insert = "insert into " + table_ + " (id, name) values ($1, $2)";
  ASSERT_TRUE(pool_->exec(timeout(), insert, {1, "alice"}));
  // The id is new, so only the repeated name can cause the conflict.
  auto r = pool_->exec(timeout(), insert, {2, "alice"});
  ASSERT_FALSE(r);
  auto wrapped = lib::wrap("insert user", lib::wrap("store", r.error()));
  // The SQLSTATE has to be found through two layers of wrapping, since callers see the error only
  // after it has been wrapped.
  EXPECT_EQ(lib::sqlstateOf(wrapped), "23505");
  EXPECT_TRUE(wrapped.text().starts_with("insert user: store: ERROR:  duplicate key value"))
      << wrapped.text();
  EXPECT_EQ(wrapped.text().find('\n'), std::string::npos);

  // A statement error leaves the connection usable; a syntax error has its own code.
  auto bad = pool_->exec(timeout(), "selec 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate(), "42601");
  EXPECT_EQ(count(), 1);
  // Still one connection after two failed statements, so it was reused and not replaced.
  EXPECT_EQ(pool_->stats().total, 1);
}

TEST_F(PgTest, RowsAffectedAndNoRows) {
  std::string insert = "insert into " + table_ + " (id, name) values ($1, $2)";
  for (int i = 1; i <= 3; ++i) {
    auto r = pool_->exec(timeout(), insert, {i, "n" + std::to_string(i)});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 1);
  }
  auto updated = pool_->exec(timeout(), "update " + table_ + " set data = $1 where id >= $2",
                             {Param::bytes("x"), 2});
  ASSERT_TRUE(updated);
  // Rows 2 and 3 match id >= 2.
  EXPECT_EQ(*updated, 2);

  auto none = pool_->queryRow(timeout(), "select id from " + table_ + " where id = $1", {42});
  ASSERT_FALSE(none);
  // No row is an error of its own kind for queryRow, still recognisable once wrapped.
  EXPECT_TRUE(lib::is(lib::wrap("get", none.error()), lib::pg::ErrNoRows));

  auto rows = pool_->query(timeout(), "select id, name from " + table_ + " order by id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 3u);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(rows->rows[2].text(1), "n3");
}

TEST_F(PgTest, CachedStatementSurvivesSchemaChange) {
  // A single connection makes every statement run in the same server session, where a prepared
  // statement stays cached.
  auto pool = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool);
  std::string select = "select * from " + table_ + " order by id";
  ASSERT_TRUE(pool->exec(timeout(), "insert into " + table_ + " (id, name) values (1, 'a')"));
  auto before = pool->queryRow(timeout(), select);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->size(), 3u);

  // The new column changes what "select *" returns, and PostgreSQL refuses to run an already
  // prepared statement whose result type has changed. The next call must get past that unaided and
  // return four columns.
  ASSERT_TRUE(pool->exec(timeout(), "alter table " + table_ + " add column extra int default 7"));
  auto after = pool->queryRow(timeout(), select);
  ASSERT_TRUE(after) << after.error().text();
  ASSERT_EQ(after->size(), 4u);
  EXPECT_EQ(after->int64(3), 7);

  // Drops the prepared statements on the server without the pool's knowledge; the same query must
  // still work.
  ASSERT_TRUE(pool->exec(timeout(), "deallocate all"));
  EXPECT_TRUE(pool->queryRow(timeout(), select));
}

TEST_F(PgTest, BatchIsAllOrNone) {
  std::string insert = "insert into " + table_ + " (id, name) values ($1, $2)";
  // The second insert repeats the name "a", so the first row, already inserted by then, has to be
  // undone and the third must not appear.
  auto r = pool_->batch(timeout(), {{insert, {1, "a"}}, {insert, {2, "a"}}, {insert, {3, "c"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(lib::sqlstateOf(r.error()), "23505") << r.error().text();
  EXPECT_EQ(count(), 0);

  ASSERT_TRUE(
      pool_->batch(timeout(), {{insert, {1, "a"}}, {insert, {2, "b"}}, {insert, {3, "c"}}}));
  EXPECT_EQ(count(), 3);

  // A failure in the first statement and one in the last.
  EXPECT_FALSE(pool_->batch(timeout(), {{"selec 1", {}}, {insert, {4, "d"}}}));
  // Row 5 goes in before id 1 collides, so the count stays at 3 only if it is rolled back.
  EXPECT_FALSE(pool_->batch(timeout(), {{insert, {5, "e"}}, {insert, {1, "x"}}}));
  EXPECT_EQ(count(), 3);
  // An empty batch succeeds.
  EXPECT_TRUE(pool_->batch(timeout(), {}));
}

TEST_F(PgTest, BatchHonoursDeadline) {
  auto start = lib::Clock::now();
  auto r = pool_->batch(timeout(200ms), {{"insert into " + table_ + " (id) values (1)", {}},
                                         {"select pg_sleep(5)", {}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(lib::is(r.error(), lib::ErrDeadlineExceeded)) << r.error().text();
  // The server would sleep for 5 s, so returning within 1 s shows that the call gives up at its
  // 200 ms deadline.
  EXPECT_LT(lib::Clock::now() - start, 1s);
  // The insert ran before the sleep and must be gone as well.
  EXPECT_EQ(count(), 0);
}

}  // namespace
