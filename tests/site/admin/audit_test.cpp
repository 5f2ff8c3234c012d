// `site audit prune` on a database of its own, so that the rows counted are exactly the test's.

#include <gtest/gtest.h>

#include "admin_fixture.hpp"

namespace admintest {
namespace {

// Runs the prune command and judges it by exit status, both output streams and the rows left in
// auth_events. The tests with rows at stake create a database, migrate it so that the table
// exists, fill it with addEvents and read it back with eventCount. The last test passes bad
// arguments or an unreachable server and looks at the answer alone. addEvents writes its rows in
// one statement, dated back from the database's now(), so those of one call share one age.
void addEvents(lib::pg::Pool& pool, int count, const std::string& age) {
  testsupport::mustExec(pool,
                        "INSERT INTO auth_events (user_id, type, ok, created_at)"
                        " SELECT 1, 'login_finish', true, now() - $2::interval"
                        " FROM generate_series(1, $1)",
                        {count, age});
}

// A failed query gives -1, which no real count can equal, so it cannot pass for an empty table.
std::int64_t eventCount(lib::pg::Pool& pool) {
  auto row = pool.queryRow(ctx(), "SELECT count(*) FROM auth_events");
  return row ? row->int64(0) : -1;
}

TEST(AuditPrune, DeletesOnlyOlderRowsInBatches) {
  FreshDatabase db;
  ASSERT_EQ(runSite({"migrate"}, envFor(db.dsn())).status, 0);
  // Of these 32 rows the 400-day prune takes 25 and leaves 7; the 36-hour one then takes the 3
  // aged 300 days and leaves the 4 of the last hour.
  addEvents(db.pool(), 25, "500 days");
  addEvents(db.pool(), 3, "300 days");
  addEvents(db.pool(), 4, "1 hour");

  // 25 rows in batches of 7: four statements, the last one short.
  auto r = runSite({"audit", "prune", "--older-than", "400d", "--batch", "7"}, envFor(db.dsn()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(deleted 25 audit events from before \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ
)"))) << r.out;
  EXPECT_EQ(eventCount(db.pool()), 7);

  auto json = runSite({"audit", "prune", "--older-than=36h", "--json"}, envFor(db.dsn()));
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(std::regex_match(json.out, std::regex(R"(\{"before":"[^"]+","deleted":3\}
)"))) << json.out;
  EXPECT_EQ(eventCount(db.pool()), 4);

  // 1d12h is the same age as 36h, so this prune finds nothing left to delete and still exits with
  // 0.
  auto none = runSite({"audit", "prune", "--older-than", "1d12h"}, envFor(db.dsn()));
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.out.starts_with("deleted 0 audit events from before ")) << none.out;
  EXPECT_EQ(eventCount(db.pool()), 4);
}

// An age past what the clock can count must not wrap into a short one: a prune that meant
// "older than 585 years" must not delete the last hour's events. Refused before any row is read.
TEST(AuditPrune, AnAgeTooLargeDeletesNothing) {
  FreshDatabase db;
  ASSERT_EQ(runSite({"migrate"}, envFor(db.dsn())).status, 0);
  addEvents(db.pool(), 5, "500 days");
  addEvents(db.pool(), 5, "1 hour");
  // Each age exceeds 2^63-1 nanoseconds. Wrapped at 2^64, 213504d would become about 25 minutes
  // and 18446744073.9s about 0.19 s, short enough to delete the rows an hour old. In 1d2562047h
  // the hours fit alone, but not with the day added.
  for (const char* age : {"213504d", "106752d", "999999d", "99999999999999999999d", "1d2562047h",
                          "106751d23h47m16.854775808s", "18446744073.9s"}) {
    auto r = runSite({"audit", "prune", "--older-than", age}, envFor(db.dsn()));
    EXPECT_EQ(r.status, 2) << age << ": " << r.out;
    EXPECT_EQ(r.err, "site audit prune: invalid age \"" + std::string(age) + "\": too large\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(eventCount(db.pool()), 10) << age;
  }
  // The largest age there is still runs, and finds nothing that old.
  auto r =
      runSite({"audit", "prune", "--older-than", "106751d23h47m16.854775807s"}, envFor(db.dsn()));
  EXPECT_EQ(r.status, 0) << r.err;
  // The age is about 292 years, so a run in 2025 gives a cutoff near 1733; the "17" shows that the
  // subtraction did not wrap.
  EXPECT_TRUE(r.out.starts_with("deleted 0 audit events from before 17")) << r.out;
  EXPECT_EQ(eventCount(db.pool()), 10);
}

TEST(AuditPrune, BadInput) {
  std::string dsn = testsupport::requireEnv("TEST_POSTGRES_DSN");
  std::string closed = "postgres://u@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x";
  struct Case {
    std::vector<std::string> args;
    std::string dsn;
    std::string err;
  };
  const std::string invalid = "site audit prune: invalid age ";
  // A case whose arguments are all valid must use the closed DSN: with the other one it would
  // prune the test database.
  const Case cases[] = {
      {{"audit", "prune"}, dsn, "site audit prune: --older-than is required\n"},
      {{"audit", "prune", "--older-than", "400"},
       dsn,
       invalid + "\"400\" (examples: 400d, 36h, "
                 "1d12h)\n"},
      {{"audit", "prune", "--older-than", "-5d"}, dsn, invalid + "\"-5d\""},
      {{"audit", "prune", "--older-than", "0d"}, dsn, invalid + "\"0d\""},
      {{"audit", "prune", "--older-than", "-1h"}, dsn, invalid + "\"-1h\""},
      {{"audit", "prune", "--older-than", "a year"}, dsn, invalid + "\"a year\""},
      {{"audit", "prune", "--older-than", ""}, dsn, invalid + "\"\""},
      {{"audit", "prune", "--older-than", "400d", "--batch", "0"},
       dsn,
       "site audit prune: --batch must be a number from 1 to 1000000\n"},
      {{"audit", "prune", "--older-than", "400d", "--batch", "5x"},
       dsn,
       "site audit prune: --batch must be a number from 1 to 1000000\n"},
      {{"audit", "purge"}, dsn, "site audit: unknown command \"purge\" (see site audit --help)\n"},
      {{"audit", "prune", "--older-than", "400d"},
       closed,
       "site audit prune: database unreachable: "},
  };
  for (const auto& c : cases) {
    auto r = runSite(c.args, envFor(c.dsn));
    EXPECT_EQ(r.status, 1) << c.err;
    // Compared as a prefix, since the table leaves out the examples after most invalid ages and
    // the reason after "unreachable".
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace admintest
