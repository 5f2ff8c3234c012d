/*
 * Runs the session store against a PostgreSQL test database: creating, reading and revoking rows,
 * expiry, NULL columns, wrapped errors, the sweeps by sign-in method and the cookie issued along
 * with a new row. Most sessions come from the fixture's make(); rows that need a NULL, a method or
 * an expiry set by the database are inserted with plain SQL. A pool that cannot connect plays the
 * failing database. Revoked and expired sessions both read as ErrNotFound, so a caller of Get
 * cannot tell them apart.
 */
#include "auth/internal/session/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>

#include "auth/internal/server/helpers.hpp"
#include "auth/internal/session/store_fixture.hpp"
#include "lib/http/cookie.hpp"
#include "lib/http/http_date.hpp"
#include "support/capture.hpp"

namespace auth::session {
namespace {

using testsupport::CapturedLog;
using namespace std::chrono_literals;
using namespace auth::session::sessiontest;

TEST_F(SessionStoreTest, CreateGetRevoke) {
  Session a = make(), b = make();
  ASSERT_TRUE(store->Create(ctx(), a));
  ASSERT_TRUE(store->Create(ctx(), b));
  auto got = store->Get(ctx(), a.ID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->UserID, user);
  EXPECT_EQ(got->IP, "198.51.100.4");
  EXPECT_EQ(got->UserAgent, "test-agent");
  EXPECT_FALSE(got->Revoked);
  // Compared in whole seconds because PostgreSQL keeps microseconds, while the system clock can be
  // finer.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(got->ExpiresAt),
            std::chrono::floor<std::chrono::seconds>(a.ExpiresAt));

  // The order matters: a is revoked alone while b is still live, which proves that Revoke touches
  // one session, and only then does the sweep over the user end b.
  ASSERT_TRUE(store->Revoke(ctx(), a.ID));
  EXPECT_TRUE(lib::is(store->Get(ctx(), a.ID).error(), ErrNotFound));
  EXPECT_TRUE(store->Get(ctx(), b.ID)) << "other sessions of the user stay live";
  EXPECT_TRUE(store->Revoke(ctx(), a.ID)) << "revoking twice succeeds";
  // Success does not mean that a row was changed: an unknown id succeeds as well, so callers may
  // repeat a revocation freely.
  EXPECT_TRUE(store->Revoke(ctx(), "no-such-session"));

  ASSERT_TRUE(store->RevokeAllByUser(ctx(), user));
  EXPECT_TRUE(lib::is(store->Get(ctx(), b.ID).error(), ErrNotFound));
  EXPECT_TRUE(store->RevokeAllByUser(ctx(), user)) << "nothing left to revoke is fine";
}

TEST_F(SessionStoreTest, ExpiryUsesTheDatabaseClock) {
  // The negative lifetime puts the expiry one second in the past. Create still accepts the row; it
  // is Get that refuses it.
  Session past = make(-1s);
  ASSERT_TRUE(store->Create(ctx(), past));
  EXPECT_TRUE(lib::is(store->Get(ctx(), past.ID).error(), ErrNotFound));

  // A row that expires a moment after the database's now is live, then is not.
  std::string id = GenerateID().value();
  // The expiry is computed by the database, so a difference between its clock and the test
  // machine's cannot upset the check. clock_timestamp() is the actual time, whereas now() stands
  // still at the start of the transaction.
  testsupport::mustExec(*pool,
                        "INSERT INTO sessions (id, user_id, created_at, expires_at) VALUES ($1, "
                        "$2, now(), clock_timestamp() + interval '1 second')",
                        {id, user});
  EXPECT_TRUE(store->Get(ctx(), id));
  // 200 ms more than the row's one-second life, so the next Get falls after the expiry.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(lib::is(store->Get(ctx(), id).error(), ErrNotFound));
}

TEST_F(SessionStoreTest, NullAddressAndAgentReadAsEmpty) {
  std::string id = GenerateID().value();
  // Written in SQL because make() fills in both fields. After reading, a NULL can no longer be
  // told from an empty string.
  testsupport::mustExec(*pool,
                        "INSERT INTO sessions (id, user_id, expires_at, ip, user_agent) VALUES "
                        "($1, $2, now() + interval '1 hour', NULL, NULL)",
                        {id, user});
  auto got = store->Get(ctx(), id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->IP, "");
  EXPECT_EQ(got->UserAgent, "");
}

TEST_F(SessionStoreTest, StoreErrorsAreWrapped) {
  Store dead(deadPool());
  Session s = make();
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with the prefix. Each operation has its own prefix, which lets a log line show which
  // statement failed.
  EXPECT_EQ(dead.Create(ctx(), s).error().text().rfind("insert session: ", 0), 0u);
  EXPECT_EQ(dead.Get(ctx(), s.ID).error().text().rfind("get session: ", 0), 0u);
  EXPECT_EQ(dead.Revoke(ctx(), s.ID).error().text().rfind("revoke session: ", 0), 0u);
  EXPECT_EQ(
      dead.RevokeAllByUser(ctx(), 1).error().text().rfind("revoke all sessions for user: ", 0), 0u);
  EXPECT_EQ(dead.revokeOtherCodeSessions(ctx(), 1, s.ID)
                .error()
                .text()
                .rfind("revoke totp sessions: ", 0),
            0u);
}

// The sweeps by sign-in method, run by the account and recovery stores inside their own
// transactions and by the account page after an app is replaced: each ends exactly the sessions
// it names. The passkey and code sweeps count expired sessions too; only the live sweep leaves
// them be. Sessions from before methods were recorded (no method) outlive every method sweep.
TEST_F(SessionStoreTest, SweepsBySignInMethodEndExactlyTheirSessions) {
  // The values index both rows and ids, so their order has to match the rows table below, and
  // KSeeds has to stay last to give the count. The enum is unscoped because it is compared with
  // plain ints further down.
  enum Seed {
    KPasskeyLive,
    KPasskeyExpired,
    KPasskeyRevoked,
    KOtherPasskey,
    KCodeLive,
    KCodeExpired,
    KNoMethod,
    KOtherUsersPasskey,
    KOtherUsersCode,
    KSeeds
  };
  const std::string passkey = "credential-p", otherPasskey = "credential-q";
  struct Row {
    const char* method;  // nullptr: NULL
    // A pointer, so that null can stand for a NULL credential; the strings above have to outlive
    // the table.
    const std::string* credential;
    bool expired, revoked, otherUser;
  };
  const Row rows[KSeeds] = {
      {"passkey", &passkey, false, false, false}, {"passkey", &passkey, true, false, false},
      {"passkey", &passkey, false, true, false},  {"passkey", &otherPasskey, false, false, false},
      {"totp", nullptr, false, false, false},     {"totp", nullptr, true, false, false},
      {nullptr, nullptr, false, false, false},    {"passkey", &passkey, false, false, true},
      {"totp", nullptr, false, false, true},
  };
  // A user id no member has or will have, so no other test's sessions share it.
  auto freshUser = [&] {
    // nextval uses up a number for good without inserting a user, so no later sign-up gets the
    // same id.
    auto row = pool->queryRow(ctx(), "SELECT nextval(pg_get_serial_sequence('users', 'id'))");
    EXPECT_TRUE(row) << row.error().text();
    return row ? row->int64(0) : 0;
  };
  // Runs a sweep that needs an open transaction and carries its count out. If the step fails, n
  // stays at -1, which no sweep can return as a count, so a failure cannot pass for "nothing
  // ended".
  auto inTx = [&](auto step) {
    std::int64_t n = -1;
    auto st = pool->transaction(ctx(), [&](lib::pg::Tx& tx) -> lib::Status {
      auto r = step(tx);
      if (!r) return lib::fail(r.error());
      n = *r;
      return {};
    });
    EXPECT_TRUE(st) << st.error().text();
    return n;
  };

  struct Case {
    const char* name;
    std::function<std::int64_t(std::int64_t user, const std::string& kept)> sweep;
    std::vector<Seed> ended;
  };
  // The result counts only sessions that the sweep itself ended. The passkey sweep finds three of
  // the user's rows with credential-p, but one is already revoked, so it returns 2; the session
  // under credential-q and the other user's row stay as they were.
  const Case cases[] = {
      {"passkey",
       [&](std::int64_t u, const std::string&) {
         return inTx([&](lib::pg::Tx& tx) { return Store::revokePasskeySessions(tx, u, passkey); });
       },
       {KPasskeyLive, KPasskeyExpired}},
      {"code",
       [&](std::int64_t u, const std::string&) {
         return inTx([&](lib::pg::Tx& tx) { return Store::revokeCodeSessions(tx, u); });
       },
       {KCodeLive, KCodeExpired}},
      {"code but the live one",
       [&](std::int64_t u, const std::string& kept) {
         return store->revokeOtherCodeSessions(ctx(), u, kept).value_or(-1);
       },
       {KCodeExpired}},
      {"live, in a transaction",
       [&](std::int64_t u, const std::string&) {
         return inTx([&](lib::pg::Tx& tx) { return Store::revokeLiveByUser(tx, u); });
       },
       {KPasskeyLive, KOtherPasskey, KCodeLive, KNoMethod}},
  };
  for (const auto& c : cases) {
    // New users for each case, because the rows of earlier cases stay in the table and would
    // otherwise be swept and counted again.
    std::int64_t me = freshUser(), other = freshUser();
    std::string ids[KSeeds];
    for (int i = 0; i < KSeeds; ++i) {
      const Row& row = rows[i];
      ids[i] = GenerateID().value();
      testsupport::mustExec(
          *pool,
          "INSERT INTO sessions (id, user_id, expires_at, revoked, method, credential_id)"
          " VALUES ($1, $2, now() + $3::interval, $4, $5, $6)",
          {ids[i], row.otherUser ? other : me, row.expired ? "-1 hour" : "1 hour", row.revoked,
           row.method ? lib::pg::Param(row.method) : lib::pg::Param(),
           row.credential ? lib::pg::Param::bytes(*row.credential) : lib::pg::Param()});
    }
    // The live code session's id is passed as the one to keep; the sweeps that have no use for it
    // ignore it.
    EXPECT_EQ(c.sweep(me, ids[KCodeLive]), static_cast<std::int64_t>(c.ended.size())) << c.name;
    for (int i = 0; i < KSeeds; ++i) {
      bool ended = std::find(c.ended.begin(), c.ended.end(), i) != c.ended.end();
      auto revoked = pool->queryRow(ctx(), "SELECT revoked FROM sessions WHERE id = $1", {ids[i]});
      ASSERT_TRUE(revoked) << revoked.error().text();
      // The row that was seeded as revoked stays revoked whatever the sweep does, hence the "or".
      // All nine rows are checked, so a sweep that returns the right count but ends the wrong
      // sessions still fails.
      EXPECT_EQ(revoked->boolean(0), ended || rows[i].revoked) << c.name << ", session " << i;
    }
  }
}

TEST_F(SessionStoreTest, IssueSessionSetsCookieMatchingTheRow) {
  for (const char* env : {"dev", "prod"}) {
    config::Config cfg;
    cfg.Env = env;
    cfg.SessionHMACKey = kKey;
    cfg.SessionTTL = config::kSessionTTL;
    CapturedLog cap;
    lib::http::ResponseWriter w;
    lib::http::Request r;
    r.remoteAddr = "203.0.113.9:4000";
    auto id = server::issueSession(w, r, *store, *cap.log, user, cfg);
    ASSERT_TRUE(id) << env;
    std::string cookie(w.header().get("Set-Cookie"));
    // Secure is left out in dev, where the site may be served over plain HTTP and a browser would
    // not send such a cookie back.
    EXPECT_EQ(cookie.find("Secure") != std::string::npos, std::string(env) == "prod") << cookie;
    auto row = store->Get(ctx(), *id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->IP, "203.0.113.9");
    EXPECT_EQ(row->UserAgent, "") << "no User-Agent header";
    // Cookie and row have to expire in the same second, so both must come from one reading of the
    // clock; two readings could straddle a second.
    EXPECT_NE(cookie.find("Expires=" + lib::http::httpDate(row->ExpiresAt) + ";"),
              std::string::npos)
        << cookie;
    EXPECT_NE(cookie.find("sid=" + CookieValue(*id, kKey) + ";"), std::string::npos);
  }
}

TEST_F(SessionStoreTest, IssueSessionInsertFailureAnswers500WithoutCookie) {
  Store dead(deadPool());
  config::Config cfg;
  cfg.Env = "dev";
  cfg.SessionHMACKey = kKey;
  cfg.SessionTTL = config::kSessionTTL;
  CapturedLog cap;
  lib::http::ResponseWriter w;
  lib::http::Request r;
  EXPECT_FALSE(server::issueSession(w, r, dead, *cap.log, user, cfg));
  EXPECT_EQ(w.status(), 500);
  // A cookie sent here would name a session that has no row, and the next request would only have
  // it cleared.
  EXPECT_FALSE(w.header().has("Set-Cookie"));
  EXPECT_NE(cap.text().find("\"level\":\"ERROR\",\"msg\":\"session create failed\",\"error\":"),
            std::string::npos)
      << cap.text();
}

}  // namespace
}  // namespace auth::session
