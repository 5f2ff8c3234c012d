/*
 * Checks which connection strings Pool::create accepts and what it reports for malformed ones.
 * Accepted strings are proved by connecting and asking the server for its session settings;
 * rejected ones by comparing the error text with libpq's own wording.
 */
#include "lib/pg/pg.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "lib/pg/pg_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using lib::pg::Pool;
using pgtest::dsnWith;
using pgtest::mustPool;
using pgtest::timeout;

// The test DSN rewritten in key=value form.
std::string keywordDsn() {
  char* err = nullptr;
  // libpq reads either form of connection string here and returns an array of options, or null on
  // failure with a message that the caller must free.
  PQconninfoOption* opts =
      PQconninfoParse(testsupport::requireEnv("TEST_POSTGRES_DSN").c_str(), &err);
  if (opts == nullptr) {
    ADD_FAILURE() << "test DSN does not parse: " << (err ? err : "");
    PQfreemem(err);
    return {};
  }
  std::string out;
  for (auto* o = opts; o->keyword != nullptr; ++o) {
    // Options that are neither set nor defaulted have no value and are left out.
    if (o->val == nullptr) continue;
    if (!out.empty()) out += ' ';
    // The quotes keep empty values and values with spaces intact.
    out += std::string(o->keyword) + "='" + o->val + "'";
  }
  // Frees the values too, which is why they were copied into out first.
  PQconninfoFree(opts);
  return out;
}

TEST(PgDsn, AcceptedFormsConnect) {
  struct Case {
    std::string name, dsn;
  };
  // The pool_* settings are not libpq options, and libpq rejects names it doesn't know, so they
  // must be taken out before it sees the string. The last case also has spaces around "=".
  std::vector<Case> cases = {
      {"url", dsnWith("")},
      {"url with pool parameters", dsnWith("pool_max_conns=50&pool_max_conn_lifetime=1h")},
      {"key=value", keywordDsn()},
      {"key=value with pool parameters", keywordDsn() + " pool_max_conns=50 pool_min_conns = 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = mustPool(c.dsn, {.maxConns = 1});
    ASSERT_TRUE(pool);
    auto row = pool->queryRow(timeout(),
                              "select current_user, current_setting('TimeZone'), "
                              "current_setting('client_encoding')");
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->text(0), "vontra");
    EXPECT_EQ(row->text(1), "UTC");
    EXPECT_EQ(row->text(2), "UTF8");
  }
}

TEST(PgDsn, MalformedFailsWithLibpqMessage) {
  struct Case {
    std::string dsn, text;
  };
  // An empty text means that some message is required but its wording is left open.
  std::vector<Case> cases = {
      {"host=127.0.0.1 port", "missing \"=\" after \"port\" in connection info string"},
      {"host='unterminated", "unterminated quoted string in connection info string"},
      {"postgres://[::1/db", ""},
      {"postgres://u@h/db?no_such_option=1", "invalid URI query parameter: \"no_such_option\""},
      {"no_such_keyword=1", "invalid connection option \"no_such_keyword\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto pool = Pool::create(c.dsn);
    ASSERT_FALSE(pool);
    const auto& text = pool.error().text();
    EXPECT_FALSE(text.empty());
    // libpq ends its messages with a newline, which must be removed before the text is used in an
    // error.
    EXPECT_NE(text.back(), '\n');
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
