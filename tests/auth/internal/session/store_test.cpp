#include "auth/internal/session/store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "auth/internal/server/helpers.hpp"
#include "auth/internal/session/middleware.hpp"
#include "lib/http/cookie.hpp"
#include "support/capture.hpp"
#include "support/db.hpp"

namespace auth::session {
namespace {

using testsupport::CapturedLog;

using namespace std::chrono_literals;
const std::string kKey(32, 'k');

lib::Context ctx() {
  return lib::Context::background().withTimeout(10s);
}

std::shared_ptr<lib::pg::Pool> deadPool() {
  return lib::pg::Pool::create(
             "postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2")
      .value();
}

class SessionStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  StorePtr store = NewStore(pool);
  std::int64_t user = 1'000'000 + static_cast<std::int64_t>(std::rand() % 1'000'000);

  Session make(std::chrono::system_clock::duration ttl = 24h) {
    auto now = std::chrono::system_clock::now();
    return Session{.ID = GenerateID().value(),
                   .UserID = user,
                   .CreatedAt = now,
                   .ExpiresAt = now + ttl,
                   .IP = "198.51.100.4",
                   .UserAgent = "test-agent"};
  }
};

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
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(got->ExpiresAt),
            std::chrono::floor<std::chrono::seconds>(a.ExpiresAt));

  ASSERT_TRUE(store->Revoke(ctx(), a.ID));
  EXPECT_TRUE(lib::is(store->Get(ctx(), a.ID).error(), ErrNotFound));
  EXPECT_TRUE(store->Get(ctx(), b.ID)) << "other sessions of the user stay live";
  EXPECT_TRUE(store->Revoke(ctx(), a.ID)) << "revoking twice succeeds";
  EXPECT_TRUE(store->Revoke(ctx(), "no-such-session"));

  ASSERT_TRUE(store->RevokeAllByUser(ctx(), user));
  EXPECT_TRUE(lib::is(store->Get(ctx(), b.ID).error(), ErrNotFound));
  EXPECT_TRUE(store->RevokeAllByUser(ctx(), user)) << "nothing left to revoke is fine";
}

TEST_F(SessionStoreTest, ExpiryUsesTheDatabaseClock) {
  Session past = make(-1s);
  ASSERT_TRUE(store->Create(ctx(), past));
  EXPECT_TRUE(lib::is(store->Get(ctx(), past.ID).error(), ErrNotFound));

  // A row that expires a moment after the database's now is live, then is not.
  std::string id = GenerateID().value();
  testsupport::mustExec(*pool,
                        "INSERT INTO sessions (id, user_id, created_at, expires_at) VALUES ($1, "
                        "$2, now(), clock_timestamp() + interval '1 second')",
                        {id, user});
  EXPECT_TRUE(store->Get(ctx(), id));
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(lib::is(store->Get(ctx(), id).error(), ErrNotFound));
}

TEST_F(SessionStoreTest, NullAddressAndAgentReadAsEmpty) {
  std::string id = GenerateID().value();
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
  EXPECT_EQ(dead.Create(ctx(), s).error().text().rfind("insert session: ", 0), 0u);
  EXPECT_EQ(dead.Get(ctx(), s.ID).error().text().rfind("get session: ", 0), 0u);
  EXPECT_EQ(dead.Revoke(ctx(), s.ID).error().text().rfind("revoke session: ", 0), 0u);
  EXPECT_EQ(
      dead.RevokeAllByUser(ctx(), 1).error().text().rfind("revoke all sessions for user: ", 0), 0u);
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
    EXPECT_EQ(cookie.find("Secure") != std::string::npos, std::string(env) == "prod") << cookie;
    auto row = store->Get(ctx(), *id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->IP, "203.0.113.9");
    EXPECT_EQ(row->UserAgent, "") << "no User-Agent header";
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
  EXPECT_FALSE(w.header().has("Set-Cookie"));
  EXPECT_NE(cap.text().find("\"level\":\"ERROR\",\"msg\":\"session create failed\",\"error\":"),
            std::string::npos)
      << cap.text();
}

// Runs the middleware over a request carrying cookie; reports what the next handler saw.
struct MiddlewareRun {
  bool sawSession = false;
  std::string setCookie;
};

MiddlewareRun runMiddleware(StorePtr store, const lib::log::LoggerPtr& log,
                            const std::string& cookie) {
  MiddlewareRun out;
  auto h = Middleware(store, kKey, log)([&](lib::http::ResponseWriter&, lib::http::Request& r) {
    out.sawSession = FromContext(r.context()).has_value();
  });
  lib::http::ResponseWriter w;
  lib::http::Request r;
  r.setContext(ctx());
  if (!cookie.empty()) r.header.add("Cookie", cookie);
  h(w, r);
  out.setCookie = std::string(w.header().get("Set-Cookie"));
  return out;
}

TEST_F(SessionStoreTest, MiddlewareOutcomes) {
  Session live = make(), revoked = make();
  ASSERT_TRUE(store->Create(ctx(), live));
  ASSERT_TRUE(store->Create(ctx(), revoked));
  ASSERT_TRUE(store->Revoke(ctx(), revoked.ID));
  const std::string cleared = "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";

  struct Case {
    const char* name;
    std::string cookie;
    bool session;
    std::string setCookie;
    const char* logHas;  // null: nothing logged
  };
  const Case cases[] = {
      {"no cookie", "", false, "", nullptr},
      {"no dot", "sid=abc", false, "", nullptr},
      {"forged", "sid=" + live.ID + ".00ff", false, "",
       "\"level\":\"DEBUG\",\"msg\":\"invalid session cookie\",\"error\":\"invalid session "
       "signature\""},
      {"live", "sid=" + CookieValue(live.ID, kKey), true, "", nullptr},
      {"revoked", "sid=" + CookieValue(revoked.ID, kKey), false, cleared, nullptr},
      {"unknown id", "sid=" + CookieValue("nope", kKey), false, cleared, nullptr},
  };
  for (const auto& c : cases) {
    CapturedLog cap;
    auto got = runMiddleware(store, cap.log, c.cookie);
    EXPECT_EQ(got.sawSession, c.session) << c.name;
    EXPECT_EQ(got.setCookie, c.setCookie) << c.name;
    if (c.logHas == nullptr) {
      EXPECT_EQ(cap.text(), "") << c.name;
    } else {
      EXPECT_NE(cap.text().find(c.logHas), std::string::npos) << c.name << ": " << cap.text();
    }
  }
}

TEST_F(SessionStoreTest, MiddlewareSignsOutWhenTheDatabaseFails) {
  CapturedLog cap;
  std::string id = GenerateID().value();
  auto got = runMiddleware(NewStore(deadPool()), cap.log, "sid=" + CookieValue(id, kKey));
  EXPECT_FALSE(got.sawSession);
  EXPECT_EQ(got.setCookie, "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_NE(cap.text().find("\"level\":\"WARN\",\"msg\":\"session lookup failed\",\"error\":"),
            std::string::npos);
  EXPECT_NE(cap.text().find("\"id\":\"" + id + "\""), std::string::npos);
}

// A lookup made ahead by Prefetch is the one the middleware uses: with a store that can no
// longer reach the database the outcome is still that of the prefetched answer.
TEST_F(SessionStoreTest, PrefetchedLookupStandsInForTheStore) {
  Session live = make(), revoked = make();
  ASSERT_TRUE(store->Create(ctx(), live));
  ASSERT_TRUE(store->Create(ctx(), revoked));
  ASSERT_TRUE(store->Revoke(ctx(), revoked.ID));
  const std::string cleared = "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
  StorePtr unreachable = NewStore(deadPool());

  struct Case {
    const char* name;
    std::string cookie;
    StorePtr prefetchFrom;
    bool prefetches;
    bool session;
    std::string setCookie;
    const char* logHas;
  };
  const Case cases[] = {
      {"no cookie", "", store, false, false, "", nullptr},
      {"forged", "sid=" + live.ID + ".00ff", store, false, false, "", "invalid session cookie"},
      {"live", "sid=" + CookieValue(live.ID, kKey), store, true, true, "", nullptr},
      {"revoked", "sid=" + CookieValue(revoked.ID, kKey), store, true, false, cleared, nullptr},
      {"database down", "sid=" + CookieValue(live.ID, kKey), unreachable, true, false, cleared,
       "session lookup failed"},
  };
  for (const auto& c : cases) {
    lib::http::Request r;
    r.setContext(ctx());
    if (!c.cookie.empty()) r.header.add("Cookie", c.cookie);
    std::promise<void> resumed;
    bool started = Prefetch(c.prefetchFrom, kKey, r, [&] { resumed.set_value(); });
    ASSERT_EQ(started, c.prefetches) << c.name;
    if (started) {
      ASSERT_EQ(resumed.get_future().wait_for(10s), std::future_status::ready) << c.name;
    }
    EXPECT_TRUE(Settled(kKey, r)) << c.name;

    CapturedLog cap;
    bool saw = false;
    auto h = Middleware(unreachable, kKey,
                        cap.log)([&](lib::http::ResponseWriter&, lib::http::Request& in) {
      saw = FromContext(in.context()).has_value();
    });
    lib::http::ResponseWriter w;
    h(w, r);
    EXPECT_EQ(saw, c.session) << c.name;
    EXPECT_EQ(std::string(w.header().get("Set-Cookie")), c.setCookie) << c.name;
    if (c.logHas == nullptr) {
      EXPECT_EQ(cap.text(), "") << c.name;
    } else {
      EXPECT_NE(cap.text().find(c.logHas), std::string::npos) << c.name << ": " << cap.text();
    }
  }

  // A lookup made for another cookie does not settle this one.
  lib::http::Request a;
  a.setContext(ctx());
  a.header.add("Cookie", "sid=" + CookieValue(live.ID, kKey));
  std::promise<void> done;
  ASSERT_TRUE(Prefetch(store, kKey, a, [&] { done.set_value(); }));
  done.get_future().wait();
  lib::http::Request b;
  b.setContext(a.context());
  b.header.add("Cookie", "sid=" + CookieValue(revoked.ID, kKey));
  EXPECT_FALSE(Settled(kKey, b));
}

}  // namespace
}  // namespace auth::session
