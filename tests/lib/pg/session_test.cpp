#include "lib/pg/pg.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "lib/pg/pg_fixture.hpp"

namespace {

using pgtest::PgTest;
using pgtest::timeout;

// What a session leaves behind (an open transaction, a session lock) ends with it, and its
// script runs several statements.
TEST_F(PgTest, SessionStateEndsWithTheSession) {
  std::int64_t key = static_cast<std::int64_t>(std::hash<std::string>{}(table_) >> 1);
  auto st = pool_->withSession(timeout(), [&](lib::pg::Session& s) -> lib::Status {
    EXPECT_TRUE(s.query(timeout(), "select pg_advisory_lock($1)", {key}));
    EXPECT_TRUE(s.script(timeout(), "begin; insert into " + table_ +
                                        " (id, name) values (1, 'a');"
                                        " insert into " +
                                        table_ + " (id, name) values (2, 'b')"));
    auto n = s.exec(timeout(), "insert into " + table_ + " (id, name) values ($1, $2)", {3, "c"});
    EXPECT_EQ(n.value_or(-1), 1);
    auto seen = s.query(timeout(), "select count(*) from " + table_);
    EXPECT_EQ(seen ? seen->rows.at(0).int64(0) : -1, 3) << "the session sees its own work";
    auto bad = s.script(timeout(), "select 1; selec 2");
    EXPECT_FALSE(bad);
    EXPECT_EQ(lib::sqlstateOf(bad.error()), "42601") << bad.error().text();
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(count(), 0) << "never committed";
  auto free = pool_->queryRow(timeout(), "select pg_try_advisory_lock($1)", {key});
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_TRUE(free->boolean(0)) << "the session lock went with the session's connection";
  (void)pool_->exec(timeout(), "select pg_advisory_unlock_all()");

  // The caller's error comes back as it is; comments alone are an empty script, no error.
  auto err = pool_->withSession(timeout(), [&](lib::pg::Session& s) -> lib::Status {
    EXPECT_TRUE(s.script(timeout(), "-- nothing to do\n"));
    return lib::fail("stop");
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "stop");
}

}  // namespace
