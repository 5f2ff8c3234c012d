// Signing in with a discoverable passkey (the login page's autofill) against the real server,
// PostgreSQL and Redis: the account found by the passkey's user handle, the refusals that keep
// one member's passkey from opening another's account, and the budgets it shares with the
// sign-in by e-mail.

#include <gtest/gtest.h>

#include <functional>

#include "integration/flow_fixture.hpp"

namespace {

using namespace flowtest;
using webauthn_test::SoftAuthenticator;

std::int64_t zcard(const std::string& key) {
  return testsupport::testRedis()->command(ctx(), {"ZCARD", key}).value().integer;
}

std::string addressKey(const Person& p) {
  return "login:finish:ip:" + p.ip + ":email:" + lib::text::asciiLower(p.email);
}

std::string credentialKey(const SoftAuthenticator& auth) {
  return "login:finish:cred:" + lib::crypto::base64UrlEncode(auth.credentialId());
}

class DiscoverableTest : public ::testing::Test {
 protected:
  explicit DiscoverableTest(Env env = {}) : fs(std::move(env)) {}

  HttpResponse begin(const Person& p) {
    return fs.post("/auth/webauthn/login/discoverable/begin", "{}", p);
  }

  // The finish body for a discoverable begin, signed by auth; tweak changes the assertion.
  std::string finishBody(SoftAuthenticator& auth, const std::string& beginBody,
                         const std::function<void(webauthn_test::Assertion&)>& tweak = {}) {
    webauthn_test::Assertion a;
    a.rpId = "localhost";
    a.origin = fs.origin();
    a.challenge = textAt(beginBody, {"options", "publicKey", "challenge"});
    if (tweak) tweak(a);
    return "{\"txn_id\":" + str(textAt(beginBody, {"txn_id"})) +
           ",\"response\":" + auth.getAssertion(a).json() + "}";
  }

  HttpResponse signIn(const Person& p, SoftAuthenticator& auth,
                      const std::function<void(webauthn_test::Assertion&)>& tweak = {}) {
    auto b = begin(p);
    EXPECT_EQ(b.status, 200) << b.body;
    return fs.post("/auth/webauthn/login/finish", finishBody(auth, b.body, tweak), p);
  }

  auth::user::User account(const Person& p) { return users->GetByEmail(ctx(), p.email).value(); }

  FlowSite fs;
  auth::user::StorePtr users = auth::user::NewStore(fs.pool);
};

TEST_F(DiscoverableTest, APasskeyAloneSignsItsMemberIn) {
  Person p = fs.invite();
  auto key = fs.enrolPasskey(p);
  auto b = begin(p);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(textAt(b.body, {"txn_id"}).size(), 32u);
  EXPECT_EQ(at(b.body, {"options", "publicKey", "allowCredentials"})->raw, "[]");
  EXPECT_EQ(at(b.body, {"options", "publicKey", "user"}), std::nullopt);
  EXPECT_EQ(textAt(b.body, {"options", "publicKey", "rpId"}), "localhost");
  // The ceremony is parked like any other sign-in's, and names no account.
  auto parked = testsupport::testRedis()->command(
      ctx(), {"GET", "webauthn:login:" + textAt(b.body, {"txn_id"})});
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->str.find("user_id"), std::string::npos) << parked->str;

  std::string body = finishBody(key, b.body);
  auto done = fs.post("/auth/webauthn/login/finish", body, p);
  ASSERT_EQ(done.status, 200) << done.body;
  auto member = account(p);
  EXPECT_EQ(done.body, "{\"session_id\":" + str(textAt(done.body, {"session_id"})) +
                           ",\"user_id\":" + std::to_string(member.ID) +
                           ",\"username\":" + str(p.username) + "}\n");
  auto who = fs.site().get("/whoami", {{"Cookie", cookiePair(done.header("Set-Cookie"))}});
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200) << who->body;
  EXPECT_EQ(fs.auditRows(member.ID, "login_finish", true, "session issued"), 1);
  EXPECT_EQ(zcard(addressKey(p)), 0) << "a success leaves the budgets as they were";
  EXPECT_EQ(zcard(credentialKey(key)), 0);

  auto replay = fs.post("/auth/webauthn/login/finish", body, p);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body, "transaction expired or unknown\n");
}

TEST_F(DiscoverableTest, RefusedUnlessThePasskeyIsStoredForTheAccountItsHandleNames) {
  Person ann = fs.invite(), bob = fs.invite();
  auto annKey = fs.enrolPasskey(ann);
  auto bobKey = fs.enrolPasskey(bob);
  const std::string annHandle = account(ann).WebAuthnHandle;
  const std::string bobHandle = account(bob).WebAuthnHandle;
  // A passkey this site never stored, carrying a real member's handle.
  SoftAuthenticator stranger(-7, annHandle);

  struct Case {
    const char* name;
    SoftAuthenticator* key;
    std::function<void(webauthn_test::Assertion&)> tweak;
    int status;
    std::string body;
    std::string detail;  // of the audit row
  };
  const std::string other = lib::crypto::randomBytes(32);
  std::vector<Case> cases = {
      {"Ann's passkey with Bob's handle", &annKey,
       [&](webauthn_test::Assertion& a) { a.userHandle = bobHandle; }, 401, "login failed\n",
       "credential of another account"},
      {"Ann's passkey with a handle of nobody", &annKey,
       [&](webauthn_test::Assertion& a) { a.userHandle = other; }, 401, "login failed\n",
       "user handle not found"},
      {"no handle", &annKey, [](webauthn_test::Assertion& a) { a.userHandle = ""; }, 401,
       "login failed\n", "user handle missing"},
      {"a passkey the site does not hold",
       &stranger,
       {},
       404,
       "login failed\n",
       "unknown credential"},
      {"nor a handle it knows", &stranger,
       [&](webauthn_test::Assertion& a) { a.userHandle = other; }, 404, "login failed\n",
       "unknown credential"},
      {"bad signature", &annKey, [](webauthn_test::Assertion& a) { a.corruptSignature = true; },
       401, "login failed\n", "assertion verification failed"},
      {"signed for another origin", &annKey,
       [](webauthn_test::Assertion& a) { a.origin = "http://evil.localhost"; }, 401,
       "login failed\n", "assertion verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = signIn(ann, *c.key, c.tweak);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Set-Cookie"), "");
  }
  // Judged attempts are audited under the account the handle names, the rest under none.
  EXPECT_EQ(fs.auditRows(account(bob).ID, "login_finish", false, "credential of another account"),
            1);
  EXPECT_EQ(fs.auditRows(account(ann).ID, "login_finish", false, "assertion verification failed"),
            2);
  // Both accounts still sign in with their own passkeys.
  EXPECT_EQ(signIn(ann, annKey).status, 200);
  EXPECT_EQ(signIn(bob, bobKey).status, 200);

  auto malformed = fs.post(
      "/auth/webauthn/login/finish",
      "{\"txn_id\":" + str(textAt(begin(ann).body, {"txn_id"})) + ",\"response\":{\"id\":\"x\"}}",
      ann);
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "invalid assertion response\n");
}

TEST_F(DiscoverableTest, SuspendedAndPendingMembersAreRefused) {
  Person p = fs.invite(), q = fs.invite();
  auto pKey = fs.enrolPasskey(p);
  auto qKey = fs.enrolPasskey(q);
  ASSERT_TRUE(users->suspend(ctx(), account(p).ID).value());
  testsupport::mustExec(*fs.pool, "UPDATE users SET status = 'pending' WHERE id = $1",
                        {account(q).ID});

  auto suspended = signIn(p, pKey);
  EXPECT_EQ(suspended.status, 403);
  EXPECT_EQ(suspended.body, "account suspended\n");
  EXPECT_EQ(suspended.header("Set-Cookie"), "");
  EXPECT_EQ(fs.auditRows(account(p).ID, "login_finish", false, "account suspended"), 1);
  auto pending = signIn(q, qKey);
  EXPECT_EQ(pending.status, 403);
  EXPECT_EQ(pending.body, "account registration incomplete; add another authenticator\n");

  // A ceremony begun before the suspension ends the same way.
  ASSERT_TRUE(users->reactivate(ctx(), account(p).ID));
  auto b = begin(p);
  ASSERT_TRUE(users->suspend(ctx(), account(p).ID).value());
  auto late = fs.post("/auth/webauthn/login/finish", finishBody(pKey, b.body), p);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.body, "account suspended\n");
}

class DiscoverableBudgets : public DiscoverableTest {
 protected:
  DiscoverableBudgets()
      : DiscoverableTest(Env{{"AUTH_RATELIMIT_LOGIN_FINISH", "2"},
                             {"AUTH_RATELIMIT_LOGIN_FINISH_PER_CREDENTIAL", "3"}}) {}
};

// The per-address budget is the account's (address and the member's stored e-mail, as when
// signing in by e-mail), so switching between the two ways gains no attempts.
TEST_F(DiscoverableBudgets, FailuresCountAgainstTheAccountAndTheCredential) {
  Person p = fs.invite();
  auto key = fs.enrolPasskey(p);
  auto bad = [](webauthn_test::Assertion& a) { a.corruptSignature = true; };
  EXPECT_EQ(signIn(p, key, bad).status, 401);
  EXPECT_EQ(fs.loginFinish(p, key, fs.loginBegin(p).body, /*corrupt=*/true).status, 401);
  EXPECT_EQ(zcard(addressKey(p)), 2);
  EXPECT_EQ(zcard(credentialKey(key)), 2);

  auto limited = signIn(p, key);
  EXPECT_EQ(limited.status, 429) << "even a good assertion waits out the budget";
  EXPECT_EQ(limited.body, "rate limited\n");
  EXPECT_FALSE(limited.header("Retry-After").empty());
  EXPECT_EQ(fs.loginFinish(p, key, fs.loginBegin(p).body).status, 429);

  // From another address the account's budget is fresh, the credential's is not.
  Person moved = p;
  moved.ip = randomIP();
  EXPECT_EQ(signIn(moved, key, bad).status, 401);
  EXPECT_EQ(zcard(credentialKey(key)), 3);
  auto byCredential = signIn(moved, key);
  EXPECT_EQ(byCredential.status, 429);
  EXPECT_EQ(zcard(addressKey(moved)), 1) << "the refused attempt was handed back";
}

// Nothing is judged for a passkey the site does not hold, so no account's budget is touched; each
// try needs a fresh ceremony, and those are counted per address at the begin.
TEST_F(DiscoverableBudgets, UnknownPasskeysSpendOnlyTheBeginBudget) {
  Person p = fs.invite();
  auto key = fs.enrolPasskey(p);
  SoftAuthenticator stranger(-7, account(p).WebAuthnHandle);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(signIn(p, stranger).status, 404);
  EXPECT_EQ(zcard(addressKey(p)), 0);
  EXPECT_EQ(zcard(credentialKey(stranger)), 0);
  EXPECT_EQ(signIn(p, key).status, 200);
}

class DiscoverableBegins : public DiscoverableTest {
 protected:
  DiscoverableBegins() : DiscoverableTest(Env{{"AUTH_RATELIMIT_LOGIN_BEGIN", "2"}}) {}
};

TEST_F(DiscoverableBegins, LimitedPerAddressApartFromTheEmailBegin) {
  Person p = fs.invite();
  EXPECT_EQ(begin(p).status, 200);
  EXPECT_EQ(begin(p).status, 200);
  auto third = begin(p);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "rate limited\n");
  EXPECT_FALSE(third.header("Retry-After").empty());
  EXPECT_EQ(zcard("login:discoverable:begin:ip:" + p.ip), 2);
  // Opening the login page again and again does not use up the sign-in by e-mail.
  EXPECT_EQ(fs.loginBegin(p).status, 200);
  Person elsewhere = p;
  elsewhere.ip = randomIP();
  EXPECT_EQ(begin(elsewhere).status, 200);
}

}  // namespace
