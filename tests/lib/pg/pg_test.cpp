/*
 * Exercises the connection pool end to end against a live PostgreSQL server: DSN forms, connection
 * limits, deadlines and cancellation, value conversion, batches, sessions, lookups, transactions
 * and COPY. Many tests open a pool with maxConns 1, so that consecutive calls meet the same
 * connection and its leftover state. What the server itself sees is checked from a second pool,
 * either an observer that counts connections by application name or the fixture's pool, which
 * reads only committed rows. The restart test stops and starts the server through the TEST_STACK
 * command, so nothing else can rely on that server while it runs.
 */
#include "lib/pg/pg.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using lib::Context;
using lib::pg::Param;
using lib::pg::Pool;
using lib::pg::PoolOptions;

// An empty variable counts as unset. The failure is recorded without ending the test, because the
// fatal gtest macros need a void function, so callers go on with an empty string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set; run `dev/stack --name test up` and export it";
    return {};
  }
  return v;
}

// The test DSN with extra URL query parameters appended.
std::string dsnWith(std::string_view extra) {
  std::string dsn = env("TEST_POSTGRES_DSN");
  if (extra.empty()) return dsn;
  // For example, "pool_max_conns=50" is joined with "?" to a URL without a query and with "&" to
  // one that has a query already. The text goes in as given, so it must be fit for a URL, and the
  // base must be in URL form.
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + std::string(extra);
}

// The test DSN rewritten in key=value form.
std::string keywordDsn() {
  char* err = nullptr;
  // The temporary string behind c_str() lives until the end of this statement, which is long
  // enough for the call. libpq allocates both the option array and the message, so each is
  // released with libpq's own function.
  PQconninfoOption* opts = PQconninfoParse(env("TEST_POSTGRES_DSN").c_str(), &err);
  if (opts == nullptr) {
    ADD_FAILURE() << "test DSN does not parse: " << (err ? err : "");
    PQfreemem(err);
    return {};
  }
  std::string out;
  for (auto* o = opts; o->keyword != nullptr; ++o) {
    // libpq lists the options it knows, and those without a value have a null val, which must not
    // be streamed into the string.
    if (o->val == nullptr) continue;
    if (!out.empty()) out += ' ';
    // The quotes keep an empty value, or one with spaces, together as one value in the key=value
    // form.
    out += std::string(o->keyword) + "='" + o->val + "'";
  }
  PQconninfoFree(opts);
  return out;
}

// The process id separates parallel runs and the random number, 0 to 999999, separates calls
// within one process. The result goes unquoted into SQL, so prefixes are plain lower-case words,
// giving names such as pgtest_4711_52034.
std::string uniqueName(std::string_view prefix) {
  std::random_device rd;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(rd() % 1000000);
}

// Returns null after recording the reason, so callers assert on the pointer before using it.
std::shared_ptr<Pool> mustPool(const std::string& dsn, PoolOptions opts = {}) {
  auto pool = Pool::create(dsn, opts);
  if (!pool) {
    ADD_FAILURE() << "create: " << pool.error().text();
    return nullptr;
  }
  return *pool;
}

// The time starts running when this is called, so each database call gets a context of its own
// instead of sharing one that is partly used up.
Context timeout(std::chrono::milliseconds d = 10s) {
  return Context::background().withTimeout(d);
}

// ASSERT needs a void function and returns only from this helper, so the calling test carries on
// after a failed command, with the failure recorded.
void stack(const std::string& verb) {
  std::string cmd = env("TEST_STACK") + " " + verb + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Connections of this process that the server sees under one application name.
std::int64_t serverConns(Pool& observer, const std::string& app) {
  // The observer must run under a different application name, or it would count its own
  // connection. A failed query gives -1, which cannot be mistaken for "no connections left".
  auto row = observer.queryRow(
      timeout(), "select count(*) from pg_stat_activity where application_name = $1", {app});
  EXPECT_TRUE(row) << row.error().text();
  return row ? row->int64(0) : -1;
}

// A pool plus a table of its own, dropped afterwards.
class PgTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    pool_ = mustPool(dsnWith(""), {.maxConns = 4});
    ASSERT_TRUE(pool_);
    table_ = uniqueName("pgtest");
    // Tests build on this shape: three columns before any alter, a primary key and a unique name
    // to collide on, and a data column that may stay null.
    auto r = pool_->exec(timeout(), "create table " + table_ +
                                        " (id int8 primary key, name text unique, data bytea)");
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override {
    // The pool is null if SetUp failed early, and the table may be absent because its creation
    // failed or the test dropped it. Errors are ignored, as this is only cleanup.
    if (pool_) (void)pool_->exec(timeout(), "drop table if exists " + table_);
  }
  // Runs on the fixture's pool. For a test that works through a pool of its own this is another
  // session, so uncommitted rows do not show up here.
  std::int64_t count() {
    auto row = pool_->queryRow(timeout(), "select count(*) from " + table_);
    EXPECT_TRUE(row) << row.error().text();
    return row ? row->int64(0) : -1;
  }

  std::shared_ptr<Pool> pool_;
  std::string table_;
};

TEST(PgDsn, AcceptedFormsConnect) {
  struct Case {
    std::string name, dsn;
  };
  // The pool_* parameters are not libpq options, and libpq rejects names it does not know, so
  // these cases connect only if the pool takes them out first. The last case also puts spaces
  // around the equals sign.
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
    // Asking the server shows which role and settings the session really has, however the DSN was
    // written.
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
  // An empty text means that only the general checks apply: the message is present and has no
  // trailing newline.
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
    // libpq ends its messages with a newline, which has to be trimmed before the text is put into
    // a longer error.
    EXPECT_NE(text.back(), '\n');
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(PgPool, OptionsCapConnectionsOverTheDsn) {
  std::string app = uniqueName("pgcap");
  // The DSN asks for 50 connections and the options for 2, and the options have to win. The
  // application name lets the observer count this pool's connections alone.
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
      // Raises peak to total unless it is that high already. When another thread gets in first,
      // the failed exchange reloads seen: with total 2 and seen 1, a rival's 2 becomes seen and
      // the loop ends.
      while (total > seen && !peak.compare_exchange_weak(seen, total)) {
      }
    });
  }
  // At 100 ms the first two sleeps of 150 ms are still running, so both connections are open and
  // four callers are waiting.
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
  // Opens the connection beforehand, so the 200 ms below are spent on the statement and not on
  // connecting.
  ASSERT_TRUE(pool->ping(timeout()));

  auto start = lib::Clock::now();
  auto r = pool->exec(timeout(200ms), "select pg_sleep(5)");
  auto elapsed = lib::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(lib::is(r.error(), lib::ErrDeadlineExceeded)) << r.error().text();
  // The prefix tells the phase in which time ran out: "query" once the statement was running,
  // "acquire connection" while waiting for a free one.
  EXPECT_EQ(r.error().text(), "query: context deadline exceeded");
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 1s);

  // The server stopped the statement and the pool dropped the connection.
  std::int64_t left = -1;
  // The server takes a moment to forget a closed connection, so this polls for about one second.
  // Starting from -1 makes sure that the count is asked for at least once.
  for (int i = 0; i < 50 && left != 0; ++i) {
    left = serverConns(*observer, app);
    if (left != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(pool->stats().total, 0);
  // This ping opens a new connection, which is the idle one that the last check of the test
  // expects to find.
  EXPECT_TRUE(pool->ping(timeout()));

  // A call whose deadline has passed sends nothing and keeps the connection.
  auto late = pool->exec(timeout(0ms), "select pg_sleep(5)");
  ASSERT_FALSE(late);
  EXPECT_TRUE(lib::is(late.error(), lib::ErrDeadlineExceeded));
  // Had the statement been sent and then cancelled, the connection would have been dropped as
  // above and idle would be 0.
  EXPECT_EQ(pool->stats().idle, 1);
}

TEST(PgPool, CancelledContextStopsTheStatement) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool);
  lib::Canceller cancel;
  // The context has a deadline of 10 s as well as the canceller, so ErrCanceled shows that the
  // cancellation ended the call and not the clock.
  auto ctx = timeout().withCancel(cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto start = lib::Clock::now();
  auto r = pool->exec(ctx, "select pg_sleep(5)");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(lib::is(r.error(), lib::ErrCanceled)) << r.error().text();
  EXPECT_LT(lib::Clock::now() - start, 1s);
}

TEST(PgPool, WaiterGivesUpWhenAllConnectionsAreBusy) {
  for (bool explicitDeadline : {true, false}) {
    SCOPED_TRACE(explicitDeadline ? "context deadline" : "default timeout");
    // The first round puts 150 ms on the context; the second passes a context without a deadline,
    // so defaultTimeout has to supply the same limit.
    auto pool = mustPool(dsnWith(""), {.maxConns = 1, .defaultTimeout = 150ms});
    ASSERT_TRUE(pool);
    // The holder brings its own 10 s deadline, which takes precedence over the 150 ms default;
    // otherwise its 400 ms sleep would be cut short.
    std::thread holder([&] { EXPECT_TRUE(pool->exec(timeout(), "select pg_sleep(0.4)")); });
    std::this_thread::sleep_for(100ms);

    auto start = lib::Clock::now();
    auto r = pool->ping(explicitDeadline ? timeout(150ms) : Context::background());
    auto elapsed = lib::Clock::now() - start;
    // Joined before the fatal checks, because they return from the test and destroying a thread
    // that is still joinable ends the process.
    holder.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(lib::is(r.error(), lib::ErrDeadlineExceeded)) << r.error().text();
    EXPECT_EQ(r.error().text(), "acquire connection: context deadline exceeded");
    EXPECT_GE(elapsed, 140ms);
    // The waiter should give up after about 150 ms, while the holder keeps the connection for some
    // 300 ms after start.
    EXPECT_LT(elapsed, 450ms);
  }
}

TEST_F(PgTest, UniqueViolationCarriesSqlstateThroughWrapping) {
  std::string insert = "insert into " + table_ + " (id, name) values ($1, $2)";
  ASSERT_TRUE(pool_->exec(timeout(), insert, {1, "alice"}));
  auto r = pool_->exec(timeout(), insert, {2, "alice"});
  ASSERT_FALSE(r);
  // Two layers of context go around the error. The SQLSTATE must be found through both, and the
  // text reads from the outermost layer inwards.
  auto wrapped = lib::wrap("insert user", lib::wrap("store", r.error()));
  EXPECT_EQ(lib::sqlstateOf(wrapped), "23505");
  EXPECT_TRUE(wrapped.text().starts_with("insert user: store: ERROR:  duplicate key value"))
      << wrapped.text();
  // PostgreSQL adds a DETAIL line to a duplicate-key error, but the error text has to stay on one
  // line.
  EXPECT_EQ(wrapped.text().find('\n'), std::string::npos);

  // A statement error leaves the connection usable; a syntax error has its own code.
  auto bad = pool_->exec(timeout(), "selec 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate(), "42601");
  EXPECT_EQ(count(), 1);
  // The calls ran one after another, so one connection is enough unless an error had caused it to
  // be replaced.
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
  // Of the ids 1, 2 and 3, two satisfy id >= 2.
  EXPECT_EQ(*updated, 2);

  // queryRow treats an empty result as an error, and ErrNoRows must still be recognised after
  // wrapping.
  auto none = pool_->queryRow(timeout(), "select id from " + table_ + " where id = $1", {42});
  ASSERT_FALSE(none);
  EXPECT_TRUE(lib::is(lib::wrap("get", none.error()), lib::pg::ErrNoRows));

  auto rows = pool_->query(timeout(), "select id, name from " + table_ + " order by id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 3u);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(rows->rows[2].text(1), "n3");
}

TEST_F(PgTest, CachedStatementSurvivesSchemaChange) {
  // With a single connection, the second select meets whatever statement the first one left
  // prepared in that session.
  auto pool = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool);
  std::string select = "select * from " + table_ + " order by id";
  ASSERT_TRUE(pool->exec(timeout(), "insert into " + table_ + " (id, name) values (1, 'a')"));
  auto before = pool->queryRow(timeout(), select);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->size(), 3u);

  // A prepared select * whose result columns have changed is refused by PostgreSQL, so the pool
  // has to prepare it again. The default fills the existing row, hence the 7 in the fourth column.
  ASSERT_TRUE(pool->exec(timeout(), "alter table " + table_ + " add column extra int default 7"));
  auto after = pool->queryRow(timeout(), select);
  ASSERT_TRUE(after) << after.error().text();
  ASSERT_EQ(after->size(), 4u);
  EXPECT_EQ(after->int64(3), 7);

  // Removes the session's prepared statements on the server only. A statement name that the pool
  // still remembers is then unknown there, and the same select has to work regardless.
  ASSERT_TRUE(pool->exec(timeout(), "deallocate all"));
  EXPECT_TRUE(pool->queryRow(timeout(), select));
}

TEST_F(PgTest, TypedValuesRoundTrip) {
  // The explicit length keeps the leading zero byte and also takes in the literal's terminating
  // one, so the value is nine bytes that begin and end with zero. Code that treats it as a C
  // string would lose all of it.
  std::string binary("\x00\x01\xff\xfe'\"\\x", 9);
  ASSERT_TRUE(pool_->exec(timeout(),
                          "insert into " + table_ + " (id, name, data) values ($1, $2, $3)",
                          {std::int64_t{9007199254740993}, "zoë", Param::bytes(binary)}));
  auto row = pool_->queryRow(timeout(), "select id, name, data from " + table_);
  ASSERT_TRUE(row) << row.error().text();
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would give a
  // number ending in 992.
  EXPECT_EQ(row->int64(0), 9007199254740993);
  EXPECT_EQ(row->text(1), "zoë");
  EXPECT_EQ(row->bytes(2), binary);

  // Columns 0 to 5 hold plain values, 6 to 10 a null of each type, 11 to 13 arrays, and 14 a null
  // passed in as a parameter.
  auto typed = pool_->queryRow(
      timeout(),
      "select $1::timestamptz, $2::timestamptz, true, false, 1.5::float8, -2::int4, "
      "null::text, null::int8, null::bool, null::bytea, null::timestamptz, "
      "array['a', 'b c', 'd\"e', 'f\\g', null, 'NULL', '', '{x}']::text[], '{1,2,3}'::int[], "
      "'{}'::text[], $3::text",
      {"2026-12-15 12:00:00.123456+00", "2026-12-15 14:00:00.5+02", std::optional<std::string>{}});
  ASSERT_TRUE(typed) << typed.error().text();
  const auto& r = *typed;
  using std::chrono::sys_days;
  auto noon = sys_days(std::chrono::year(2026) / 12 / 15) + 12h;
  EXPECT_EQ(r.time(0), noon + 123456us);
  // 14:00:00.5 at offset +02 is 12:00:00.5 in UTC, so the offset has to be applied and the
  // fraction kept.
  EXPECT_EQ(r.time(1), noon + 500ms);
  EXPECT_TRUE(r.boolean(2));
  EXPECT_FALSE(r.boolean(3));
  EXPECT_EQ(r.float64(4), 1.5);
  EXPECT_EQ(r.int64(5), -2);
  for (std::size_t i = 6; i <= 10; ++i)
    EXPECT_TRUE(r.isNull(i)) << i;
  // A null reads as the zero value of the type asked for, so isNull is the only way to tell it
  // from a real empty string, 0, false or epoch.
  EXPECT_EQ(r.text(6), "");
  EXPECT_EQ(r.int64(7), 0);
  EXPECT_FALSE(r.boolean(8));
  EXPECT_EQ(r.bytes(9), "");
  EXPECT_EQ(r.time(10), std::chrono::system_clock::time_point{});
  // The null element becomes an empty string, just like the genuinely empty one two places later,
  // while the quoted 'NULL' between them stays a word.
  EXPECT_EQ(r.textArray(11),
            (std::vector<std::string>{"a", "b c", "d\"e", "f\\g", "", "NULL", "", "{x}"}));
  EXPECT_EQ(r.textArray(12), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(r.textArray(13).empty());
  // An empty optional is bound as SQL null and not as an empty string.
  EXPECT_TRUE(r.isNull(14));
  EXPECT_FALSE(r.isNull(11));
}

TEST_F(PgTest, BatchIsAllOrNone) {
  std::string insert = "insert into " + table_ + " (id, name) values ($1, $2)";
  // The second insert repeats the name "a". A count of 0 afterwards shows that the first insert,
  // which was valid, was undone as well.
  auto r = pool_->batch(timeout(), {{insert, {1, "a"}}, {insert, {2, "a"}}, {insert, {3, "c"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(lib::sqlstateOf(r.error()), "23505") << r.error().text();
  EXPECT_EQ(count(), 0);

  ASSERT_TRUE(
      pool_->batch(timeout(), {{insert, {1, "a"}}, {insert, {2, "b"}}, {insert, {3, "c"}}}));
  EXPECT_EQ(count(), 3);

  // A failure in the first statement and one in the last.
  EXPECT_FALSE(pool_->batch(timeout(), {{"selec 1", {}}, {insert, {4, "d"}}}));
  // Id 1 exists already, so the failure comes last and the valid insert of id 5 before it has to
  // be rolled back.
  EXPECT_FALSE(pool_->batch(timeout(), {{insert, {5, "e"}}, {insert, {1, "x"}}}));
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(pool_->batch(timeout(), {}));
}

// What a session leaves behind (an open transaction, a session lock) ends with it, and its
// script runs several statements.
TEST_F(PgTest, SessionStateEndsWithTheSession) {
  // The shift clears the top bit, so the hash fits a signed 64-bit key without turning negative.
  // Deriving it from the table name keeps other runs off the same lock.
  std::int64_t key = static_cast<std::int64_t>(std::hash<std::string>{}(table_) >> 1);
  auto st = pool_->withSession(timeout(), [&](lib::pg::Session& s) -> lib::Status {
    // A session-level advisory lock is not tied to a transaction: it is held until it is released
    // or the connection ends.
    EXPECT_TRUE(s.query(timeout(), "select pg_advisory_lock($1)", {key}));
    // The script begins a transaction and leaves it open on purpose, so the exec below joins it on
    // the same connection.
    EXPECT_TRUE(s.script(timeout(), "begin; insert into " + table_ +
                                        " (id, name) values (1, 'a');"
                                        " insert into " +
                                        table_ + " (id, name) values (2, 'b')"));
    auto n = s.exec(timeout(), "insert into " + table_ + " (id, name) values ($1, $2)", {3, "c"});
    EXPECT_EQ(n.value_or(-1), 1);
    auto seen = s.query(timeout(), "select count(*) from " + table_);
    // Two rows from the script and one from exec, none of them committed yet.
    EXPECT_EQ(seen ? seen->rows.at(0).int64(0) : -1, 3) << "the session sees its own work";
    auto bad = s.script(timeout(), "select 1; selec 2");
    EXPECT_FALSE(bad);
    EXPECT_EQ(lib::sqlstateOf(bad.error()), "42601") << bad.error().text();
    // The callback reports success with the transaction still open; ending the session must
    // discard the work and not commit it.
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(count(), 0) << "never committed";
  // The try variant returns false at once if another session still holds the key, so a leaked lock
  // fails the test instead of hanging it.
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

TEST_F(PgTest, BatchHonoursDeadline) {
  auto start = lib::Clock::now();
  // The insert goes through first and the sleep then overruns the 200 ms, so the later count of 0
  // shows that the insert was undone.
  auto r = pool_->batch(timeout(200ms), {{"insert into " + table_ + " (id) values (1)", {}},
                                         {"select pg_sleep(5)", {}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(lib::is(r.error(), lib::ErrDeadlineExceeded)) << r.error().text();
  EXPECT_LT(lib::Clock::now() - start, 1s);
  EXPECT_EQ(count(), 0);
}

TEST(PgPool, ReconnectsAfterServerRestart) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 3});
  ASSERT_TRUE(pool);
  // Several idle connections, all of which the restart kills.
  std::vector<std::thread> threads;
  // Three overlapping sleeps make the pool open three connections; calls made one after another
  // would keep reusing the first.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(pool->exec(timeout(), "select pg_sleep(0.05)")); });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_EQ(pool->stats().idle, 3);

  // This pool has run no statement before the stop, so its ping is expected to fail while
  // connecting and not on a dead session.
  auto other = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(other);

  stack("pg-stop");
  // While the server is down, calls fail fast with the reason.
  auto down = other->ping(timeout(2s));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("connect: ")) << down.error().text();
  stack("pg-start");

  // The first call after the restart finds the dead idle connections and reconnects.
  auto row = pool->queryRow(timeout(), "select 41 + $1::int", {1});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->int64(0), 42);
  // A total of 1 means that all three dead connections were thrown away, not just the first one
  // tried, and that one new connection was opened.
  EXPECT_EQ(pool->stats().total, 1);
  EXPECT_TRUE(pool->batch(timeout(), {{"select 1", {}}}));
  EXPECT_TRUE(other->ping(timeout()));
}

TEST(PgPool, CloseWaitsForBorrowedConnections) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 2});
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->ping(timeout()));  // one idle connection for close to drop at once
  std::atomic<bool> slowOk{false};
  // The borrower is about 100 ms into its 400 ms sleep when close is called, so close has to block
  // for roughly 300 ms.
  std::thread borrower([&] { slowOk = pool->exec(timeout(), "select pg_sleep(0.4)").has_value(); });
  std::this_thread::sleep_for(100ms);

  auto start = lib::Clock::now();
  pool->close();
  auto waited = lib::Clock::now() - start;
  borrower.join();
  // The borrowed connection's statement ran to its end; close did not cut it off.
  EXPECT_TRUE(slowOk);
  EXPECT_GE(waited, 200ms);
  EXPECT_EQ(pool->stats().total, 0);

  auto after = pool->ping(timeout());
  ASSERT_FALSE(after);
  EXPECT_TRUE(lib::is(after.error(), lib::pg::ErrPoolClosed));
}

// Concurrent lookups on one pipeline connection: every caller gets its own row, its own "no
// rows" or its own error, whatever else travelled in the same round trip.
TEST_F(PgTest, LookupsSharingRoundTripsKeepTheirOwnAnswers) {
  // Four connections are permitted in total but one for lookups, so a peak above 1 would mean that
  // lookups took more than their share.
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
      // A plain load and store are enough, as only the watcher writes this value. It samples about
      // once a millisecond until stop is set.
      peakBusy = std::max(peakBusy.load(), pool->stats().inUse);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // The factor 7 sets the threads apart: at step 0, thread 0 asks for id 1, thread 1 for id
        // 8 and thread 3 for the missing id 22.
        int id = (t * 7 + i) % 25 + 1;  // 21..25 do not exist
        // Steps 19, 39 and 59 fail, three for each thread, which makes 48 failing statements among
        // 960 calls.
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
  // Set only after the callers have been joined, so the watcher covers their whole run; its loop
  // has no other way to end.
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
  ASSERT_TRUE(pool->exec(timeout(), "alter table " + table_ + " add column extra int default 7"));
  auto after = pool->lookupRow(timeout(), select, {1});
  ASSERT_TRUE(after) << after.error().text();
  // Fatal, because the next line reads the fourth column.
  ASSERT_EQ(after->size(), 4u);
  EXPECT_EQ(after->int64(3), 7);

  // Several callers of a statement that cannot be prepared all learn why, in one pipeline or not.
  std::vector<std::thread> callers;
  std::atomic<int> told{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      auto r = pool->lookupRow(timeout(), "select nosuchcolumn from " + table_, {});
      // 42703 is the SQLSTATE for an undefined column. A general "connection failed" or "aborted"
      // error would not count as having been told.
      if (!r && r.error().sqlstate() == "42703") ++told;
    });
  }
  for (auto& c : callers)
    c.join();
  EXPECT_EQ(told, 6);
  // The failed prepares must leave the connection usable and the earlier statement working.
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
  // By now the slow lookup should be in flight, with about 400 ms of its sleep left.
  std::this_thread::sleep_for(100ms);

  auto start = lib::Clock::now();
  auto queued = pool->lookupRow(timeout(150ms), "select 1", {});
  auto waited = lib::Clock::now() - start;
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().text(), "acquire connection: context deadline exceeded");
  // The queued lookup has to return near its own 150 ms instead of waiting for the slow one to
  // finish.
  EXPECT_LT(waited, 400ms);

  lib::Canceller cancel;
  // This context has no deadline set here, so it is the cancellation, 50 ms later, that ends the
  // wait while the slow lookup is still running.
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
  // Two other callers gave up in the meantime, and the lookup in flight still had to get its row.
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
  // mu guards answered and wrong, which the callbacks change and this thread reads.
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0, wrong = 0;
  constexpr int kAsync = 200;
  for (int i = 0; i < kAsync; ++i) {
    // i = 9 gives id 10, the last row there is; i = 10 and 11 give the missing ids, and i = 12
    // starts again at 1.
    int id = i % 12 + 1;  // 11 and 12 do not exist
    pool->lookupRowAsync(timeout(), select, {id}, [&, id](lib::Result<lib::pg::Row> r) {
      bool ok = id > 10 ? !r && lib::is(r.error(), lib::pg::ErrNoRows)
                        : r && r->text(0) == "n" + std::to_string(id);
      std::lock_guard lk(mu);
      if (!ok) ++wrong;
      ++answered;
      // Notifying while the lock is held means that the waiter cannot see the final count and move
      // on before this call has finished with cv.
      cv.notify_all();
    });
    // Steps 0, 50, 100 and 150 each add a waiting lookup between the callback ones.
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
  // Keeps the lookup connection busy for 200 ms, so that the next five lookups are still pending
  // when the pool closes.
  pool->lookupRowAsync(timeout(), "select pg_sleep(0.2)", {}, [&](auto) { ++closedAnswers; });
  for (int i = 0; i < 5; ++i) {
    pool->lookupRowAsync(timeout(), select, {1}, [&](auto) { ++closedAnswers; });
  }
  pool->close();
  // There is no wait before this check, so all six callbacks must have run by the time close
  // returns. Their results are not looked at, only that they came.
  EXPECT_EQ(closedAnswers, 6);
  // The placeholder error differs from ErrPoolClosed, so the last check fails if the callback was
  // not called before lookupRowAsync returned.
  lib::Result<lib::pg::Row> late = lib::fail("unset");
  pool->lookupRowAsync(timeout(), select, {1}, [&](lib::Result<lib::pg::Row> r) { late = r; });
  ASSERT_FALSE(late);
  EXPECT_TRUE(lib::is(late.error(), lib::pg::ErrPoolClosed));
}

// ----- transactions and COPY -----

std::int64_t backendPid(Pool& pool) {
  // Each PostgreSQL connection has its own server process, so an unchanged pid shows that the pool
  // kept the same connection.
  auto row = pool.queryRow(timeout(), "select pg_backend_pid()");
  EXPECT_TRUE(row) << row.error().text();
  return row ? row->int64(0) : -1;
}

// One COPY row of the test table: id and name, the name escaped as COPY's text format needs.
std::string copyRow(std::int64_t id, std::string_view name) {
  // A tab separates the columns and a newline ends the row, so copyRow(2, "a") gives 2, tab, a,
  // newline. Tabs and newlines inside the name have to be escaped, or they would split the row.
  std::string line = std::to_string(id) + '\t';
  lib::pg::appendCopyField(line, name);
  return line + '\n';
}

TEST_F(PgTest, TransactionCopiesRowsExactlyInPieces) {
  auto pool = mustPool(dsnWith(""), {.maxConns = 1});
  ASSERT_TRUE(pool);
  std::int64_t pid = backendPid(*pool);
  // Each of these can go wrong in COPY's text format: backslashes, the column and row separators,
  // the null marker, the empty string next to it, and the end-of-data marker.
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
      // Ids 1 to 8 take the awkward names and id 9 becomes "row 9" with a long tail. The number in
      // the name keeps the unique column satisfied.
      piece += i <= static_cast<int>(awkward.size())
                   ? copyRow(i, awkward[i - 1])
                   : copyRow(i, "row " + std::to_string(i) + std::string(100, 'x'));
      // Pieces need not end on a row boundary.
      if (piece.size() >= 65536) {
        // Sends 40000 bytes and keeps at least 25536 for the next round, so the cut usually falls
        // inside a row and the pieces must be joined unchanged.
        if (auto st = tx.copyData(std::string_view(piece).substr(0, 40000)); !st) return st;
        piece.erase(0, 40000);
      }
    }
    if (auto st = tx.copyData(piece); !st) return st;
    // Ends the COPY and gives the number of rows it stored, or the error that the server found in
    // the data.
    auto n = tx.copyEnd();
    if (!n) return lib::fail(n.error());
    copied = *n;
    // The transaction goes on after the COPY.
    auto seen = tx.queryRow("select count(*) from " + table_);
    if (!seen) return lib::fail(seen.error());
    // The extra row is id 0, inserted before the COPY in the same transaction.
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
  // In the cases with a SQLSTATE the server rejects the data: 23505 is a duplicate key, 22P02 a
  // value that is no valid number, 22P04 a row that does not match the column list.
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
  // The cases share one connection and the same ids, so rows or an open COPY left behind by one of
  // them would upset the next.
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
      // In the case that leaves the COPY open this reports success, and it is the transaction that
      // has to refuse the commit.
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(lib::sqlstateOf(st.error()), c.sqlstate) << st.error().text();
    if (c.sqlstate.empty()) {
      EXPECT_EQ(st.error().text(), c.text);
    }
    EXPECT_EQ(count(), 0);
    // The same server process shows that the failure was rolled back on the connection, not dealt
    // with by dropping it.
    EXPECT_EQ(backendPid(*pool), pid);
  }

  // A failed statement whose error the caller drops still fails the transaction.
  auto ignored = pool->transaction(timeout(), [&](lib::pg::Tx& tx) -> lib::Status {
    (void)tx.exec(insert, {0, "zero"});
    (void)tx.exec(insert, {0, "again"});
    // PostgreSQL answers a commit of a failed transaction with a rollback and no error, so without
    // a check of its own the pool would report success for lost work.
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
    // While a COPY is open the connection accepts only its data, so an ordinary statement has to
    // be turned away.
    EXPECT_FALSE(tx.exec(insert, {5, "e"}));
    if (auto st = tx.copyData(copyRow(5, "e")); !st) return st;
    if (auto n = tx.copyEnd(); !n) return lib::fail(n.error());
    return {};
  });
  // The refused calls must not count as failed statements, or this commit would be rejected as in
  // the case before.
  ASSERT_TRUE(outOfTurn) << outOfTurn.error().text();
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(backendPid(*pool), pid);
}

// A COPY whose server side blocks (a trigger sleeps on one row) is cancelled when the context
// ends, by deadline or by cancellation; the connection is dropped, which ends the transaction.
TEST_F(PgTest, TransactionStopsMidCopyWhenTheContextEnds) {
  std::string fn = uniqueName("pgslow");
  // The trigger depends on this function, so the table with its trigger is dropped first at the
  // end of the test.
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
    // The cancelled round still has the 10 s limit, so a cancellation that has no effect ends the
    // test late instead of never.
    auto ctx = byCancel ? timeout().withCancel(cancel) : timeout(300ms);
    std::thread canceller([&] {
      // In the deadline round the thread has nothing to do, but it exists in both rounds so that
      // the join below fits both.
      if (!byCancel) return;
      std::this_thread::sleep_for(300ms);
      cancel.cancel();
    });
    auto start = lib::Clock::now();
    auto st = pool->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
      if (auto st = tx.copyFrom(copy); !st) return st;
      // Row 2 starts the 5 s sleep on the server. Whether the context's end is noticed here or in
      // copyEnd, the error is returned.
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
    // Polls for about two seconds, since the server needs a moment to notice the cancel and end
    // the session.
    for (int i = 0; i < 100 && left != 0; ++i) {
      left = serverConns(*pool_, app);
      if (left != 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(pool->stats().total, 0);
    // Row 1 had been accepted before the sleep, and it must vanish along with the dropped
    // connection.
    EXPECT_EQ(count(), 0);
  }

  // Time that runs out between two pieces stops the next one before it is sent.
  auto late = pool->transaction(timeout(300ms), [&](lib::pg::Tx& tx) -> lib::Status {
    if (auto st = tx.copyFrom(copy); !st) return st;
    if (auto st = tx.copyData(copyRow(1, "a")); !st) return st;
    // Sleeps 100 ms past the deadline with no call in progress, so it is the next copyData that
    // has to notice.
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
  // Id 1 was sent in each of the earlier attempts; it can be stored now only because none of them
  // left it behind.
  EXPECT_EQ(count(), 1);
  (void)pool_->exec(timeout(), "drop table " + table_);
  (void)pool_->exec(timeout(), "drop function " + fn);
}

}  // namespace
