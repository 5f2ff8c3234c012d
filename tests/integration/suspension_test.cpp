// A member suspended by `site members suspend`: every way in is refused, live sessions end, and
// reactivation lets them back.

#include <gtest/gtest.h>

#include "integration/flow_fixture.hpp"

namespace flowtest {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome members(const std::string& command, const std::string& email) {
  testsupport::Process p(SITE_BINARY, {"members", command, email},
                         {{"AUTH_POSTGRES_DSN", testsupport::requireEnv("TEST_POSTGRES_DSN")}});
  auto status = p.wait(30s);
  return {status.value_or(-1), p.stdoutText(), p.stderrText()};
}

std::string registerBeginBody(const Person& p) {
  return "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}";
}

TEST(Suspension, EverySignInAndEnrolmentRefused) {
  FlowSite fs;
  Person p = fs.invite();
  auto key = fs.enrolPasskey(p);
  auto begin = fs.loginBegin(p);
  ASSERT_EQ(begin.status, 200) << begin.body;
  auto signedIn = fs.loginFinish(p, key, begin.body);
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  std::int64_t pID = intAt(signedIn.body, {"user_id"});
  Headers cookie = {{"Cookie", cookiePair(signedIn.header("Set-Cookie"))}};
  ASSERT_EQ(fs.site().get("/whoami", cookie)->status, 200);
  auto begunBefore = fs.loginBegin(p);  // a ceremony the suspension overtakes
  ASSERT_EQ(begunBefore.status, 200);

  Person q = fs.invite();
  auto [secret, qID] = fs.enrolCode(q);

  // Registration begun while pending, finished after the suspension.
  Person r = fs.invite();
  auto regBegin = fs.post("/auth/webauthn/register/begin", registerBeginBody(r), r);
  ASSERT_EQ(regBegin.status, 200) << regBegin.body;
  std::int64_t rID = intAt(regBegin.body, {"user_id"});

  for (const Person* who : {&p, &q, &r}) {
    auto s = members("suspend", who->email);
    ASSERT_EQ(s.status, 0) << s.err;
  }

  EXPECT_EQ(fs.site().get("/whoami", cookie)->status, 401) << "its session ended at once";

  struct Refusal {
    const char* what;
    HttpResponse got;
    int status;
    const char* body;
  };
  auto auth = FlowSite::authenticatorFor(regBegin.body);
  webauthn_test::Registration reg;
  reg.rpId = "localhost";
  reg.origin = fs.origin();
  reg.challenge = textAt(regBegin.body, {"options", "publicKey", "challenge"});
  const Refusal refusals[] = {
      {"passkey login begin", fs.loginBegin(p), 403, "account suspended\n"},
      {"passkey login finish", fs.loginFinish(p, key, begunBefore.body), 403,
       "account suspended\n"},
      {"code login",
       fs.post("/auth/totp/login",
               "{\"email\":" + str(q.email) + ",\"code\":" + str(codeFor(secret, 1)) + "}", q),
       403, "account suspended\n"},
      {"passkey registration begin",
       fs.post("/auth/webauthn/register/begin", registerBeginBody(p), p), 409,
       "account already exists; use /login\n"},
      {"code enrolment begin", fs.post("/auth/totp/setup/begin", registerBeginBody(q), q), 409,
       "account already exists; use /login\n"},
      {"code enrolment finish",
       fs.post("/auth/totp/setup/finish",
               "{\"email\":" + str(q.email) + ",\"code\":" + str(codeFor(secret, -1)) +
                   ",\"invite_token\":" + str(q.token) + "}",
               q),
       409, "account already exists; use /login\n"},
      {"passkey registration finish",
       fs.post("/auth/webauthn/register/finish",
               "{\"txn_id\":" + str(textAt(regBegin.body, {"txn_id"})) + ",\"response\":" +
                   auth.makeCredential(reg).json() + ",\"invite_token\":" + str(r.token) + "}",
               r),
       409, "account already exists; use /login\n"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(c.got.status, c.status) << c.what << ": " << c.got.body;
    EXPECT_EQ(c.got.body, c.body) << c.what;
    EXPECT_EQ(c.got.header("Set-Cookie"), "") << c.what;
  }
  EXPECT_EQ(fs.auditRows(pID, "login_begin", false, "account suspended"), 1);
  EXPECT_EQ(fs.auditRows(pID, "login_finish", false, "account suspended"), 1);
  EXPECT_EQ(fs.auditRows(qID, "totp_login", false, "account suspended"), 1);
  EXPECT_EQ(fs.auditRows(rID, "register_finish", false, "account suspended"), 1);

  auto users = auth::user::NewStore(fs.pool);
  EXPECT_EQ(users->Get(ctx(), qID)->Status, "suspended");
  EXPECT_EQ(users->Get(ctx(), rID)->Status, "suspended") << "no enrolment lifts a suspension";

  // Reactivated, each gets back where it was.
  ASSERT_EQ(members("reactivate", p.email).status, 0);
  ASSERT_EQ(members("reactivate", r.email).status, 0);
  EXPECT_EQ(users->Get(ctx(), rID)->Status, "pending");
  auto again = fs.loginBegin(p);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(fs.loginFinish(p, key, again.body).status, 200);
}

}  // namespace
}  // namespace flowtest
