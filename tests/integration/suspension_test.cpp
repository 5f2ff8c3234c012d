// A member suspended by `site members suspend`: every way in is refused, live sessions end, and
// reactivation lets them back.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/flow_fixture.hpp"

namespace flowtest {
namespace {

using namespace std::chrono_literals;

CommandOutcome members(const std::string& command, const std::string& email) {
  return siteCommand({"members", command, email});
}

// Serves both passkey registration begin and code enrolment begin, which take the same two fields.
// The literals put no quotes round the values, so str has to supply them.
std::string registerBeginBody(const Person& p) {
  return "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}";
}

// Uses three members, each caught at a different stage: p with a passkey and an open session, q
// with a code, r still pending with a registration begun. Whatever needs a working account is done
// before the suspension, since a begin made afterwards would be refused.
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

  // The same cookie got 200 before the suspension, so a 401 here means the session was ended, not
  // that the cookie was bad from the start.
  EXPECT_EQ(fs.site().get("/whoami", cookie)->status, 401) << "its session ended at once";

  struct Refusal {
    const char* what;
    HttpResponse got;
    int status;
    const char* body;
  };
  // Built from the begin made before the suspension, with its challenge and the site's origin, so
  // that the finish below is refused over the account's state and not over a malformed response.
  auto auth = FlowSite::authenticatorFor(regBegin.body);
  webauthn_test::Registration reg;
  reg.rpId = "localhost";
  reg.origin = fs.origin();
  reg.challenge = textAt(regBegin.body, {"options", "publicKey", "challenge"});
  // Braced initialisers run left to right, so the requests go out in row order and all are
  // answered before the loop checks the first. Sign-ins get 403; enrolment attempts get the 409 of
  // an existing account, r's included.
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
  // r's response spoke only of an existing account; the audit row is where the suspension shows as
  // the reason.
  EXPECT_EQ(fs.auditRows(rID, "register_finish", false, "account suspended"), 1);

  auto users = auth::user::NewStore(fs.pool);
  EXPECT_EQ(users->Get(ctx(), qID)->Status, auth::MemberStatus::Suspended);
  EXPECT_EQ(users->Get(ctx(), rID)->Status, auth::MemberStatus::Suspended)
      << "no enrolment lifts a suspension";

  // Reactivated, each gets back where it was.
  ASSERT_EQ(members("reactivate", p.email).status, 0);
  ASSERT_EQ(members("reactivate", r.email).status, 0);
  // r had not finished enrolling, so reactivation restores Pending, not Active. q is left
  // suspended.
  EXPECT_EQ(users->Get(ctx(), rID)->Status, auth::MemberStatus::Pending);
  auto again = fs.loginBegin(p);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(fs.loginFinish(p, key, again.body).status, 200);
}

// Sign-ins that read the account as active before the suspension and write their session after
// it: once `suspend` has returned, none of them may leave a live session behind.
TEST(Suspension, HoldsAgainstSignInsInFlight) {
  // Six threads begin sign-ins in a tight loop, so the limit is raised: the loop skips a begin
  // that is not 200, and throttling would leave few sign-ins to race with.
  FlowSite fs(Env{{"AUTH_RATELIMIT_LOGIN_BEGIN", "100000"}});
  Person p = fs.invite();
  auto key = fs.enrolPasskey(p);
  std::int64_t id =
      fs.pool->queryRow(ctx(), "SELECT id FROM users WHERE email = lower($1)", {p.email})->int64(0);
  auto liveSessions = [&] {
    return fs.pool
        ->queryRow(ctx(),
                   "SELECT count(*) FROM sessions WHERE user_id = $1 AND NOT revoked"
                   " AND expires_at > now()",
                   {id})
        ->int64(0);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The threads capture these by reference, so both must outlive them; the join before the round
    // ends sees to that.
    std::atomic<bool> stop = false;
    std::atomic<int> issued = 0;
    std::vector<std::thread> signingIn;
    for (int t = 0; t < 6; ++t) {
      // Each thread signs with its own copy of the key, so no authenticator state is shared
      // between threads.
      signingIn.emplace_back([&, mine = key]() mutable {
        while (!stop) {
          auto begin = fs.loginBegin(p);
          if (begin.status != 200) continue;
          webauthn_test::Assertion a;
          a.rpId = "localhost";
          a.origin = fs.origin();
          a.challenge = textAt(begin.body, {"options", "publicKey", "challenge"});
          a.signCount = 0;  // no counter, so parallel assertions all verify
          auto done = fs.post("/auth/webauthn/login/finish",
                              "{\"txn_id\":" + str(textAt(begin.body, {"txn_id"})) +
                                  ",\"response\":" + mine.getAssertion(a).json() + "}",
                              p);
          if (done.status == 200) ++issued;
        }
      });
    }
    // Waits for three completed sign-ins so that the suspension lands among live traffic. The 20 s
    // limit turns a sign-in that does not work into a failed check instead of a hang.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         issued < 3 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(issued, 3) << "the sign-ins never got going";
    auto s = members("suspend", p.email);
    // EXPECT, not ASSERT, while the threads run: an early return would destroy joinable
    // std::thread objects, which calls std::terminate.
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(liveSessions(), 0) << "right after suspend returned";
    // The threads keep trying against the suspended account for a while longer; the count after
    // the join then catches a session written late.
    std::this_thread::sleep_for(200ms);
    stop = true;
    for (auto& t : signingIn)
      t.join();
    EXPECT_EQ(liveSessions(), 0) << "after the sign-ins in flight ended";
    // The next round needs an active account. ASSERT may return here because the threads are
    // already joined.
    ASSERT_EQ(members("reactivate", p.email).status, 0);
  }
}

}  // namespace
}  // namespace flowtest
