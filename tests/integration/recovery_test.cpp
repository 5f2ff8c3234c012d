// Recovery links from `site members recover`, used over HTTP: one new factor for an active
// member, old factors and sessions removed only when the link is used and only when asked, and
// a link that cannot be used answered as a used or expired invite.

#include <gtest/gtest.h>

#include <regex>

#include "auth/internal/recovery/store.hpp"
#include "integration/flow_fixture.hpp"

namespace flowtest {
namespace {

using namespace std::chrono_literals;

// The helpers follow the life of a link. recover has the command issue one, lookup asks what it
// would do, beginPasskey and newPasskey use it, and signIn with cookieOf shows which passkeys and
// sessions are still good afterwards. Most return the plain HTTP answer, so the same helper serves
// the tests that expect a refusal.
class RecoveryTest : public ::testing::Test {
 protected:
  FlowSite fs;

  // The token of the link `site members recover` prints for the person.
  std::string recover(const Person& p, std::vector<std::string> flags = {}) {
    // The base URL is the running site's own origin, so the printed link starts with the text the
    // pattern below is built from.
    std::vector<std::string> args = {"members", "recover", p.email, "--base-url", fs.origin()};
    args.insert(args.end(), flags.begin(), flags.end());
    // The command works on the database, not through the site, so it gets the test database's DSN
    // under the name the site itself reads. The site can find the link only if both use the same
    // database.
    testsupport::Process proc(
        SITE_BINARY, args, {{"AUTH_POSTGRES_DSN", testsupport::requireEnv("TEST_POSTGRES_DSN")}});
    // An empty status becomes -1, so a command that did not finish in time fails the check just as
    // a nonzero exit does.
    auto status = proc.wait(30s);
    EXPECT_EQ(status.value_or(-1), 0) << proc.stderrText();
    std::smatch m;
    // The smatch keeps iterators into the text it matched, so the output needs a named string that
    // outlives m.
    std::string out = proc.stdoutText();
    // regex_match has to cover the whole output: the link, one newline and nothing else. Dots in
    // the origin are escaped so they match only themselves, and the token is exactly 64 lowercase
    // hex digits, that is 32 bytes.
    EXPECT_TRUE(
        std::regex_match(out, m,
                         std::regex(std::regex_replace(fs.origin(), std::regex("\\."), "\\.") +
                                    "/register\\?recovery=([0-9a-f]{64})\n")))
        << out;
    // EXPECT_TRUE records a failed match but does not return, so in that case the caller goes on
    // with an empty token.
    return m.size() > 1 ? m[1].str() : "";
  }

  // Sends the token without the email. Looking a link up does not spend it: the first test looks
  // up its token and then enrols with it.
  HttpResponse lookup(const Person& p, const std::string& token) {
    return fs.post("/api/recovery", "{\"token\":" + str(token) + "}", p);
  }

  // Sends the email together with the token. A link that cannot be used is already refused here,
  // so no ceremony starts for it.
  HttpResponse beginPasskey(const Person& p, const std::string& token) {
    return fs.post("/auth/webauthn/register/begin",
                   "{\"email\":" + str(p.email) + ",\"recovery_token\":" + str(token) + "}", p);
  }

  // A new passkey through the link; the finish answer, and its authenticator. finishToken: what
  // the finish body says the link is ("" leaves it out).
  std::pair<HttpResponse, webauthn_test::SoftAuthenticator> newPasskey(
      const Person& p, const std::string& token, std::optional<std::string> finishToken = {}) {
    auto begin = beginPasskey(p, token);
    EXPECT_EQ(begin.status, 200) << begin.body;
    auto key = FlowSite::authenticatorFor(begin.body);
    webauthn_test::Registration reg;
    // WebAuthn ties a registration to the relying party's host, the page's origin and the
    // challenge of this very begin; txn_id in the finish body names the ceremony that challenge
    // belongs to.
    reg.rpId = "localhost";
    reg.origin = fs.origin();
    reg.challenge = textAt(begin.body, {"options", "publicKey", "challenge"});
    // An argument left out falls back to the link's own token, while an explicit "" survives
    // value_or and drops the field from the body below.
    std::string named = finishToken.value_or(token);
    auto done = fs.post("/auth/webauthn/register/finish",
                        "{\"txn_id\":" + str(textAt(begin.body, {"txn_id"})) +
                            ",\"response\":" + key.makeCredential(reg).json() +
                            (named.empty() ? "" : ",\"recovery_token\":" + str(named)) + "}",
                        p);
    // The authenticator is handed back with the answer because signing in later needs the same
    // credential.
    return {done, std::move(key)};
  }

  // Signs in with the passkey: the answer of the finish.
  HttpResponse signIn(const Person& p, webauthn_test::SoftAuthenticator& key) {
    // Only the begin has to succeed here. A removed passkey still gets a 200 from the begin and is
    // refused with 401 at the finish, so the caller checks the finish status.
    auto begin = fs.loginBegin(p);
    EXPECT_EQ(begin.status, 200) << begin.body;
    return fs.loginFinish(p, key, begin.body);
  }

  // Turns the answer of one sign-in into the header for asking /whoami about that session: 200
  // while it lives, 401 once it is revoked.
  Headers cookieOf(const HttpResponse& signedIn) {
    return {{"Cookie", cookiePair(signedIn.header("Set-Cookie"))}};
  }
};

TEST_F(RecoveryTest, LostPasskeyReplacedAndRemovedWithItsSessionsWhenTheLinkIsUsed) {
  Person p = fs.invite();
  auto lost = fs.enrolPasskey(p);
  auto first = signIn(p, lost);
  ASSERT_EQ(first.status, 200) << first.body;
  std::int64_t id = intAt(first.body, {"user_id"});

  std::string token = recover(p, {"--remove-passkeys"});
  // Issuing the link changes nothing yet.
  EXPECT_EQ(fs.site().get("/whoami", cookieOf(first))->status, 200);
  auto stillWorks = signIn(p, lost);
  // Besides proving that the lost passkey still works, this sign-in opens a second session, which
  // is why the audit row at the end counts two revoked.
  ASSERT_EQ(stillWorks.status, 200) << stillWorks.body;

  auto found = lookup(p, token);
  EXPECT_EQ(found.status, 200);
  // The body is compared as exact text, so the order of the fields and the closing newline count
  // too. The email is expected in its normalized form, not as the person wrote it.
  EXPECT_EQ(found.body, "{\"email\":" + str(auth::user::NormalizeEmail(p.email)) +
                            ",\"removes_app\":false,\"removes_passkeys\":true,\"username\":" +
                            str(p.username) + "}\n");

  auto [done, fresh] = newPasskey(p, token);
  ASSERT_EQ(done.status, 200) << done.body;
  // The count is 1 because the lost passkey went as the new one came; without removal it would be
  // 2. Using the link does not sign the person in: no session is issued and no cookie set, so the
  // new passkey has to be used for that.
  EXPECT_EQ(done.body,
            "{\"enrolled_count\":1,\"session_issued\":false,\"status\":\"active\","
            "\"user_id\":" +
                std::to_string(id) + "}\n");
  EXPECT_EQ(done.header("Set-Cookie"), "");

  EXPECT_EQ(fs.site().get("/whoami", cookieOf(first))->status, 401) << "sessions revoked";
  EXPECT_EQ(fs.site().get("/whoami", cookieOf(stillWorks))->status, 401);
  auto refused = signIn(p, lost);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.body, "login failed\n");
  auto now = signIn(p, fresh);
  EXPECT_EQ(now.status, 200) << now.body;

  // A second use answers as a used invite does.
  auto again = lookup(p, token);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body, "{\"error\":\"this invite has already been used\"}\n");
  // The lookup tells a used link from an expired or unknown one, but the begin gives the same text
  // for all three.
  auto beginAgain = beginPasskey(p, token);
  EXPECT_EQ(beginAgain.status, 400);
  EXPECT_EQ(beginAgain.body, "invalid or expired invite\n");

  // The two revoked sessions are first and stillWorks. The sign-in with the fresh passkey came
  // after the link was used, so it is not among them.
  EXPECT_EQ(fs.auditRows(id, "recovery_used", true,
                         "passkey enrolled; passkeys removed: 1; app removed: no; sessions "
                         "revoked: 2"),
            1);
  EXPECT_EQ(fs.auditRows(id, "recovery_issued", true,
                         "valid 24h; remove passkeys: yes; remove app: no"),
            1);
}

TEST_F(RecoveryTest, WithoutRemovalTheOldPasskeyAndSessionsStay) {
  Person p = fs.invite();
  auto old = fs.enrolPasskey(p);
  auto signedIn = signIn(p, old);
  ASSERT_EQ(signedIn.status, 200);
  // Without flags the link only adds: the count goes from 1 to 2, the earlier session still gets
  // 200 and both passkeys sign in.
  std::string token = recover(p);
  auto [done, fresh] = newPasskey(p, token);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(intAt(done.body, {"enrolled_count"}), 2);
  EXPECT_EQ(fs.site().get("/whoami", cookieOf(signedIn))->status, 200);
  EXPECT_EQ(signIn(p, old).status, 200);
  EXPECT_EQ(signIn(p, fresh).status, 200);
}

TEST_F(RecoveryTest, AnAuthenticatorAppReplacesTheOldSecretOnlyOnceItsCodeIsConfirmed) {
  Person p = fs.invite();
  auto [oldSecret, id] = fs.enrolCode(p);
  // Takes the code as an argument so that each call can choose the secret and the time step.
  auto login = [&](const std::string& code) {
    return fs.post("/auth/totp/login",
                   "{\"email\":" + str(p.email) + ",\"code\":" + str(code) + "}", p);
  };
  std::string token = recover(p, {"--remove-totp"});
  auto setup = fs.post("/auth/totp/setup/begin",
                       "{\"email\":" + str(p.email) + ",\"recovery_token\":" + str(token) + "}", p);
  ASSERT_EQ(setup.status, 200) << setup.body;
  std::string secret = textAt(setup.body, {"secret"});
  // If the setup offered the old secret again, the checks below could not tell the two apps apart.
  ASSERT_NE(secret, oldSecret);
  // The offered secret is not the member's yet: the old app still signs in.
  auto before = login(codeFor(oldSecret, 1));
  ASSERT_EQ(before.status, 200) << before.body;
  Headers cookie = {{"Cookie", cookiePair(before.header("Set-Cookie"))}};

  auto finish = [&](const std::string& code) {
    return fs.post("/auth/totp/setup/finish",
                   "{\"email\":" + str(p.email) + ",\"code\":" + str(code) +
                       ",\"recovery_token\":" + str(token) + "}",
                   p);
  };
  // A code of the old app is wrong for the offered secret. The answer is 401 and the attempt costs
  // nothing: the same link and the same offered secret still work in the next call.
  auto wrong = finish(codeFor(oldSecret, 1));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "invalid code\n");
  auto ok = finish(codeFor(secret));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"enrolled_count\":1,\"status\":\"active\",\"user_id\":" +
                         std::to_string(id) + "}\n");
  // This is the session the old app opened above, the one revoked session in the audit row below.
  EXPECT_EQ(fs.site().get("/whoami", cookie)->status, 401);

  // The offset -1 picks another time step than the +1 the old app signed in with, so the refusal
  // does not come from repeating that code.
  EXPECT_EQ(login(codeFor(oldSecret, -1)).status, 401) << "the old app is gone";
  // The new app signs in with its next code.
  EXPECT_EQ(login(codeFor(secret, 1)).status, 200);
  // The complaint is about the link and not the code, since the link was used up by the finish
  // that succeeded.
  EXPECT_EQ(finish(codeFor(secret, 1)).body, "invalid or expired invite\n");
  EXPECT_EQ(
      fs.auditRows(id, "recovery_used", true,
                   "app enrolled; passkeys removed: 0; app removed: yes; sessions revoked: 1"),
      1);
}

// The finish follows the path its begin took, whatever its body says: a ceremony begun with a
// link uses the link up, however the finish names it.
TEST_F(RecoveryTest, AFinishThatLeavesOutTheLinkStillUsesItUp) {
  // Each pass has its own person and link. The begin names the link and the finish does not, so
  // only what the site kept from the begin can connect the two.
  for (const bool app : {false, true}) {
    SCOPED_TRACE(app ? "authenticator app" : "passkey");
    Person p = fs.invite();
    auto lost = fs.enrolPasskey(p);
    auto signedIn = signIn(p, lost);
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    std::int64_t id = intAt(signedIn.body, {"user_id"});
    std::string token = recover(p, {"--remove-passkeys"});

    HttpResponse done;
    if (app) {
      auto setup =
          fs.post("/auth/totp/setup/begin",
                  "{\"email\":" + str(p.email) + ",\"recovery_token\":" + str(token) + "}", p);
      ASSERT_EQ(setup.status, 200) << setup.body;
      done = fs.post("/auth/totp/setup/finish",
                     "{\"email\":" + str(p.email) +
                         ",\"code\":" + str(codeFor(textAt(setup.body, {"secret"}))) + "}",
                     p);
    } else {
      // The empty string leaves the token out of the finish only; the begin inside newPasskey
      // still sends it.
      done = newPasskey(p, token, "").first;
    }
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(lookup(p, token).status, 410) << "the link is used up";
    EXPECT_EQ(beginPasskey(p, token).status, 400);
    auto passkeys = fs.pool->queryRow(
        ctx(), "SELECT count(*) FROM webauthn_credentials WHERE user_id = $1", {id});
    // The link was issued with --remove-passkeys, so the lost passkey goes in both passes. The app
    // pass leaves 0 rows, the passkey pass 1, the new one.
    EXPECT_EQ(passkeys->int64(0), app ? 0 : 1) << "the passkeys the link named are gone";
    EXPECT_EQ(fs.site().get("/whoami", cookieOf(signedIn))->status, 401) << "sessions ended";
    auto events = fs.pool->queryRow(
        ctx(), "SELECT count(*) FROM auth_events WHERE user_id = $1 AND type = 'recovery_used'",
        {id});
    EXPECT_EQ(events->int64(0), 1);
  }

  // Nor does an invite's ceremony turn into a recovery by naming a link at its finish.
  Person q = fs.invite();
  // q is a member with an open link, r a person with only an invite. Below, r begins with the
  // invite and then names q's link at the finish.
  fs.enrolPasskey(q);
  std::string token = recover(q);
  Person r = fs.invite();
  auto begin = fs.post("/auth/webauthn/register/begin",
                       "{\"email\":" + str(r.email) + ",\"invite_token\":" + str(r.token) + "}", r);
  ASSERT_EQ(begin.status, 200) << begin.body;
  auto key = FlowSite::authenticatorFor(begin.body);
  webauthn_test::Registration reg;
  reg.rpId = "localhost";
  reg.origin = fs.origin();
  reg.challenge = textAt(begin.body, {"options", "publicKey", "challenge"});
  auto done = fs.post("/auth/webauthn/register/finish",
                      "{\"txn_id\":" + str(textAt(begin.body, {"txn_id"})) +
                          ",\"response\":" + key.makeCredential(reg).json() +
                          ",\"recovery_token\":" + str(token) + "}",
                      r);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(textAt(done.body, {"status"}), "active") << "enrolled by its invite";
  // A used link would answer 410, so 200 shows that r's finish did not spend it.
  EXPECT_EQ(lookup(q, token).status, 200) << "q's link is untouched";
}

TEST_F(RecoveryTest, SuspendedExpiredAndUnknownLinksAreRefused) {
  Person p = fs.invite();
  fs.enrolPasskey(p);
  auto users = auth::user::NewStore(fs.pool);
  auto account = users->GetByEmail(ctx(), p.email).value();
  // A lifetime of minus one second gives a link that has expired from the start, so the test need
  // not wait for one to run out.
  std::string expired =
      auth::recovery::NewStore(fs.pool)->Create(ctx(), account.ID, -1s, false, false).value();
  // Issued while the account is still active, so the suspension further down is the only thing
  // that stands against this link.
  std::string token = recover(p);

  struct Case {
    const char* what;
    std::string token;
    int lookupStatus;
    std::string lookupBody;
    int beginStatus;
    std::string beginBody;
  };
  // The unknown token has the form of a real one, 64 hex digits from 32 random bytes, so it is
  // refused for not being found and not for its shape.
  std::vector<Case> cases = {
      {"expired", expired, 410, "{\"error\":\"this invite has expired\"}\n", 400,
       "invalid or expired invite\n"},
      {"unknown", lib::crypto::hexEncode(lib::crypto::randomBytes(32)), 404,
       "{\"error\":\"invite not found\"}\n", 400, "invalid or expired invite\n"},
  };
  for (const auto& c : cases) {
    auto l = lookup(p, c.token);
    EXPECT_EQ(l.status, c.lookupStatus) << c.what;
    EXPECT_EQ(l.body, c.lookupBody) << c.what;
    auto b = beginPasskey(p, c.token);
    EXPECT_EQ(b.status, c.beginStatus) << c.what;
    EXPECT_EQ(b.body, c.beginBody) << c.what;
  }

  ASSERT_TRUE(users->suspend(ctx(), account.ID));
  auto l = lookup(p, token);
  EXPECT_EQ(l.status, 403);
  EXPECT_EQ(l.body, "{\"error\":\"account suspended\"}\n");
  auto b = beginPasskey(p, token);
  EXPECT_EQ(b.status, 403);
  EXPECT_EQ(b.body, "account suspended\n");
  // The app path checks the account as well, not just the passkey path.
  auto setup = fs.post("/auth/totp/setup/begin",
                       "{\"email\":" + str(p.email) + ",\"recovery_token\":" + str(token) + "}", p);
  EXPECT_EQ(setup.status, 403);
  // Trying the link must not bring a suspended account back to active.
  EXPECT_EQ(users->Get(ctx(), account.ID)->Status, auth::MemberStatus::Suspended);
  EXPECT_FALSE(auth::recovery::NewStore(fs.pool)->Validate(ctx(), token).error)
      << "a refused use leaves the link as it was";
}

}  // namespace
}  // namespace flowtest
