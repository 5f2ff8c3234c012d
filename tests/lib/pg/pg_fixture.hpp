#pragma once

// What the lib/pg tests share: pools on the test database (TEST_POSTGRES_DSN) and a fixture
// with a table of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/pg/pg.hpp"
#include "support/db.hpp"
#include "support/process.hpp"

namespace pgtest {

using namespace std::chrono_literals;

// The test DSN with extra URL query parameters appended.
inline std::string dsnWith(std::string_view extra) {
  std::string dsn = testsupport::requireEnv("TEST_POSTGRES_DSN");
  if (extra.empty()) return dsn;
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + std::string(extra);
}

// A name for a table, function or application that no other run uses.
inline std::string uniqueName(std::string_view prefix) {
  return std::string(prefix) + "_" + testsupport::uniqueSuffix();
}

inline std::shared_ptr<lib::pg::Pool> mustPool(const std::string& dsn,
                                               lib::pg::PoolOptions opts = {}) {
  auto pool = lib::pg::Pool::create(dsn, opts);
  if (!pool) {
    ADD_FAILURE() << "create: " << pool.error().text();
    return nullptr;
  }
  return *pool;
}

inline lib::Context timeout(std::chrono::milliseconds d = 10s) {
  return lib::Context::background().withTimeout(d);
}

// Connections of this process that the server sees under one application name.
inline std::int64_t serverConns(lib::pg::Pool& observer, const std::string& app) {
  auto row = observer.queryRow(
      timeout(), "select count(*) from pg_stat_activity where application_name = $1", {app});
  EXPECT_TRUE(row) << row.error().text();
  return row ? row->int64(0) : -1;
}

// A pool plus a table of its own, dropped afterwards.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = mustPool(dsnWith(""), {.maxConns = 4});
    ASSERT_TRUE(pool_);
    table_ = uniqueName("pgtest");
    auto r = pool_->exec(timeout(), "create table " + table_ +
                                        " (id int8 primary key, name text unique, data bytea)");
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override {
    if (pool_) (void)pool_->exec(timeout(), "drop table if exists " + table_);
  }
  std::int64_t count() {
    auto row = pool_->queryRow(timeout(), "select count(*) from " + table_);
    EXPECT_TRUE(row) << row.error().text();
    return row ? row->int64(0) : -1;
  }

  std::shared_ptr<lib::pg::Pool> pool_;
  std::string table_;
};

}  // namespace pgtest
