// Session endpoints, the dev session route and the invite lookup, against the real server.

#include <gtest/gtest.h>

#include "auth/internal/invite/store.hpp"
#include "auth/internal/user/store.hpp"
#include "integration/site_fixture.hpp"
#include "support/db.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::cookiePair;
using testsupport::RunningSite;

// The ten seconds run from each call, so a test that makes many store calls never spends one
// shared deadline.
lib::Context ctx() { return lib::Context::background().withTimeout(10s); }

// One server process serves every TEST_F here, and nothing resets it between tests. Tests keep
// apart by creating users of their own, so a new test must not assume an empty database or count
// rows without a user id.
class EndpointsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; the result is moved to the heap because a static
  // member has to hold it across the separate fixture objects.
  static void SetUpTestSuite() { site_ = new RunningSite(testsupport::startSite()); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  RunningSite& site() { return *site_; }
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  auth::user::StorePtr users = auth::user::NewStore(pool);

  // The full suffix goes into the e-mail, but the username takes only its first 10 characters. A
  // failed create is recorded without stopping the test, which then goes on with a default User.
  auth::user::User newUser() {
    std::string tag = testsupport::uniqueSuffix();
    auto u = users->Create(ctx(), "ep" + tag + "@example.com", "ep" + tag.substr(0, 10));
    EXPECT_TRUE(u) << u.error().text();
    return u.value_or(auth::user::User{});
  }

  // Signs in through the dev route; returns "sid=...".
  std::string signIn(std::int64_t userID) {
    auto r = site().post("/debug/session", "{\"user_id\":" + std::to_string(userID) + "}");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 201) << r->body;
    return cookiePair(r->header("Set-Cookie"));
  }

  // Counts only rows marked ok, so a refused action does not show up here. A failed query gives
  // -1, which cannot pass for a real count, not even for zero.
  std::int64_t auditCount(std::int64_t userID, const std::string& type, const std::string& detail) {
    auto row = pool->queryRow(ctx(),
                              "SELECT count(*) FROM auth_events WHERE user_id = $1 AND type = $2 "
                              "AND ok AND detail = $3",
                              {userID, type, detail});
    return row ? row->int64(0) : -1;
  }

  static RunningSite* site_;
};

RunningSite* EndpointsTest::site_ = nullptr;

TEST_F(EndpointsTest, WhoamiAnswersIdentityAndRolesInKeyOrder) {
  auto u = newUser();
  std::string cookie = signIn(u.ID);
  auto r = site().get("/whoami", {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The whole body is compared, so key order, the closing newline and null (not an empty list) for
  // a member without roles are all part of the contract.
  EXPECT_EQ(r->body, "{\"email\":\"" + u.Email + "\",\"roles\":null,\"user_id\":" +
                         std::to_string(u.ID) + ",\"username\":\"" + u.Username + "\"}\n");

  // The role may be left from an earlier run on the same database; ON CONFLICT DO NOTHING makes
  // the insert repeatable.
  testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ('admin') ON CONFLICT DO NOTHING");
  // Player is assigned before admin, yet the answer must list admin first, so the order cannot
  // come from the order of assignment.
  ASSERT_TRUE(users->AssignRole(ctx(), u.ID, "player"));
  ASSERT_TRUE(users->AssignRole(ctx(), u.ID, "admin"));
  // The cookie from before the assignments is used again: new roles must show in a session that
  // already exists, without another sign-in.
  r = site().get("/whoami", {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"roles\":[\"admin\",\"player\"]"), std::string::npos) << r->body;

  auto anonymous = site().get("/whoami");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->body, "unauthorized\n");
  EXPECT_EQ(anonymous->header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(EndpointsTest, WhoamiForADeletedUserIs401AndKeepsTheCookie) {
  auto u = newUser();
  std::string cookie = signIn(u.ID);
  // The row is deleted behind the server's back, so the cookie still names a session while its
  // user is gone.
  testsupport::mustExec(*pool, "DELETE FROM users WHERE id = $1", {u.ID});
  auto r = site().get("/whoami", {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // An empty value means the answer carries no Set-Cookie, so the browser is not told to drop the
  // cookie.
  EXPECT_EQ(r->header("Set-Cookie"), "");
  // The log line comes through the server process's stdout and may arrive after the HTTP answer,
  // hence a wait of up to 5 seconds instead of a single look.
  EXPECT_TRUE(site().proc->waitForStdout(
      "\"level\":\"WARN\",\"msg\":\"session references missing user\",\"user_id\":" +
          std::to_string(u.ID),
      5s));
}

TEST_F(EndpointsTest, LogoutRevokesOnlyThisSession) {
  auto u = newUser();
  // Two sign-ins of one user give two independent sessions: the first is logged out, the second is
  // the control that must survive.
  std::string one = signIn(u.ID), two = signIn(u.ID);
  auto out = site().post("/auth/logout", "", {{"Cookie", one}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "{\"status\":\"logged out\"}\n");
  EXPECT_EQ(out->header("Set-Cookie"), "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // The old cookie is sent again although the answer cleared it. Getting 401 shows that the
  // session ended on the server and not just in the browser.
  EXPECT_EQ(site().get("/whoami", {{"Cookie", one}})->status, 401) << "replayed cookie refused";
  EXPECT_EQ(site().get("/whoami", {{"Cookie", two}})->status, 200) << "other session lives";
  EXPECT_EQ(auditCount(u.ID, "logout", "session revoked"), 1);

  // This bypasses site().post and passes only the cookie, so the request has no Origin header. The
  // 403 must also leave the session untouched, which the next whoami checks.
  auto noOrigin = testsupport::httpRequest(site().port, "POST", "/auth/logout",
                                           {{"Cookie", two}});
  ASSERT_TRUE(noOrigin);
  EXPECT_EQ(noOrigin->status, 403);
  EXPECT_EQ(site().get("/whoami", {{"Cookie", two}})->status, 200);
}

TEST_F(EndpointsTest, LogoutFromAFormGoesToTheLoginPage) {
  auto u = newUser();
  std::string cookie = signIn(u.ID);
  // The form content type is what turns the JSON answer into a redirect. With 303 the browser
  // follows by GET, so the POST is not repeated at the login page.
  auto out = site().post("/auth/logout", "",
                         {{"Cookie", cookie},
                          {"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  EXPECT_EQ(out->header("Location"), "/login");
  EXPECT_NE(out->header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(site().get("/whoami", {{"Cookie", cookie}})->status, 401);
}

TEST_F(EndpointsTest, LogoutAllRevokesEverySession) {
  auto u = newUser();
  std::string one = signIn(u.ID), two = signIn(u.ID);
  // Only the first cookie is sent, yet both sessions must end. The audit trail gets one row for
  // the whole action, not one for each session.
  auto out = site().post("/auth/logout-all", "", {{"Cookie", one}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "{\"status\":\"all sessions revoked\"}\n");
  EXPECT_EQ(site().get("/whoami", {{"Cookie", one}})->status, 401);
  EXPECT_EQ(site().get("/whoami", {{"Cookie", two}})->status, 401);
  EXPECT_EQ(auditCount(u.ID, "logout_all", "all sessions revoked"), 1);
}

TEST_F(EndpointsTest, DebugSessionAnswers) {
  auto u = newUser();
  // An unknown field and text after the closing brace are both accepted: the first JSON value is
  // read and the rest ignored.
  auto ok = site().post("/debug/session", "{\"user_id\":" + std::to_string(u.ID) + ",\"x\":1} trailing");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);
  EXPECT_TRUE(ok->body.starts_with("{\"session_id\":\"")) << ok->body;
  EXPECT_TRUE(ok->body.ends_with(",\"user_id\":" + std::to_string(u.ID) + "}\n")) << ok->body;
  EXPECT_EQ(ok->header("Set-Cookie").find("Secure"), std::string::npos) << "dev cookie";

  struct Case {
    const char* body;
    int status;
    const char* answer;
  };
  // A well-formed body whose id is absent or matches nobody gives 404, while a body that is not
  // JSON or has an id of the wrong type gives 400. A quoted 7 and the fraction 1.5 both count as
  // the wrong type.
  const Case cases[] = {
      {"{\"user_id\":-42}", 404, "user not found\n"},
      {"{}", 404, "user not found\n"},
      {"not json", 400, "invalid body\n"},
      {"{\"user_id\":\"7\"}", 400, "invalid body\n"},
      {"{\"user_id\":1.5}", 400, "invalid body\n"},
  };
  for (const auto& c : cases) {
    auto r = site().post("/debug/session", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.answer) << c.body;
  }
}

TEST_F(EndpointsTest, BodyCapIsExactlyOneMebibyte) {
  auto u = newUser();
  std::string json = "{\"user_id\":" + std::to_string(u.ID) + "}";
  // Spaces after the JSON bring the body to exactly 1 << 20 bytes without changing its meaning.
  // With user id 123 the JSON is 15 bytes, so 1,048,561 spaces follow.
  std::string atCap = json + std::string((1 << 20) - json.size(), ' ');
  auto ok = site().post("/debug/session", atCap);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201) << "1,048,576 bytes are read whole";
  // One more space leaves the JSON as valid as before, so length alone can cause this refusal.
  auto over = site().post("/debug/session", atCap + " ");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "invalid body\n");
  // The server gives up the connection after an oversized body, so leftover bytes cannot be taken
  // for the next request.
  EXPECT_EQ(over->header("Connection"), "close");
  EXPECT_EQ(over->header("X-Content-Type-Options"), "nosniff");
}

// A plain TEST with its own server, because the environment is fixed when the process starts and
// the suite's shared server has the debug route.
TEST(DebugSessionProd, RouteDoesNotExist) {
  auto s = testsupport::startSite({{"AUTH_ENV", "prod"}, {"AUTH_TOTP_KEY", std::string(43, 'A') + "="}});
  auto r = s.post("/debug/session", "{\"user_id\":1}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405) << "only the catch-all GET matches the path";
}

TEST_F(EndpointsTest, InviteLookupAnswers) {
  auto invites = auth::invite::NewStore(pool);
  std::string tag = testsupport::uniqueSuffix();
  std::string valid = invites->Create(ctx(), "iv" + tag + "@example.com", "<iv>", 1h).value();
  // A lifetime of minus one second makes the invite expired from the start, so the test need not
  // sleep.
  std::string expired = invites->Create(ctx(), "ex@example.com", "ex", -1s).value();
  // This invite is both expired and consumed. The table expects the answer for a used one, which
  // pins the precedence: used is reported before expired.
  std::string used = invites->Create(ctx(), "us@example.com", "us", -1s).value();
  ASSERT_TRUE(invites->Consume(ctx(), used));

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"{\"token\":\"" + valid + "\"}", 200,
       "{\"email\":\"iv" + tag + "@example.com\",\"username\":\"\\u003civ\\u003e\"}\n"},
      {"{\"token\":\"" + expired + "\"}", 410, "{\"error\":\"this invite has expired\"}\n"},
      {"{\"token\":\"" + used + "\"}", 410, "{\"error\":\"this invite has already been used\"}\n"},
      {"{\"token\":\"" + std::string(64, 'a') + "\"}", 404, "{\"error\":\"invite not found\"}\n"},
      {"{}", 400, "{\"error\":\"token is required\"}\n"},
      {"{\"token\":\"\"}", 400, "{\"error\":\"token is required\"}\n"},
      {"nope", 400, "{\"error\":\"invalid body\"}\n"},
      {"{\"token\":5}", 400, "{\"error\":\"invalid body\"}\n"},
  };
  for (int round = 0; round < 2; ++round) {  // looking twice changes nothing
    for (const auto& c : cases) {
      auto r = site().post("/api/invite", c.body);
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->status, c.status) << c.body;
      EXPECT_EQ(r->body, c.answer) << c.body;
      EXPECT_EQ(r->header("Content-Type"), "application/json");
    }
  }
  // The token is valid and would give 200, so the 403 comes from the absent Origin header alone.
  auto noOrigin = testsupport::httpRequest(site().port, "POST", "/api/invite", {},
                                           "{\"token\":\"" + valid + "\"}");
  ASSERT_TRUE(noOrigin);
  EXPECT_EQ(noOrigin->status, 403);
  EXPECT_EQ(noOrigin->body, "missing Origin header\n");
}

}  // namespace
