// Sign-up and sign-in flows against the real server: invites, passkeys (a software
// authenticator), authenticator-app codes, enrolment rules, failure budgets, and what the log
// says of the sessions they issue.

#include <gtest/gtest.h>

#include <sstream>

#include "auth/internal/session/session.hpp"
#include "integration/flow_fixture.hpp"

namespace {

using namespace flowtest;
using namespace std::chrono_literals;

// Most of these tests start a server, invite a person and post JSON to its auth routes, then
// compare the status and the exact reply text. A ceremony runs in pairs: the begin reply carries a
// transaction id and a challenge, a software authenticator answers that challenge, and finish
// sends the answer back with the same id. Transactions and codes work once, so the order of
// requests inside a test is part of what it checks. Where the reply does not tell enough, the
// tests read Postgres rows, Redis counters or the server's log.
TEST(PasskeyFlow, InviteRegisterLoginAndReplays) {
  FlowSite fs;
  Person p = fs.invite();
  auto begin = fs.post("/auth/webauthn/register/begin",
                       "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
  ASSERT_EQ(begin.status, 200) << begin.body;
  // The count is taken before this ceremony adds anything, so a new account reports 0 here and 1
  // from finish.
  EXPECT_EQ(intAt(begin.body, {"enrolled_count"}), 0);
  std::int64_t userID = intAt(begin.body, {"user_id"});
  EXPECT_GT(userID, 0);
  EXPECT_EQ(textAt(begin.body, {"txn_id"}).size(), 32u);
  // The raw JSON text is compared, so the object must be present and empty; any member the server
  // added to it would show up as a difference.
  EXPECT_EQ(at(begin.body, {"options", "publicKey", "authenticatorSelection"})->raw, "{}");

  auto auth = FlowSite::authenticatorFor(begin.body);
  // WebAuthn ties a credential to the relying party id and the origin, and a response to its
  // challenge. The challenge must therefore come from this begin reply, as one from another
  // ceremony would not match.
  webauthn_test::Registration reg;
  reg.rpId = "localhost";
  reg.origin = fs.origin();
  reg.challenge = textAt(begin.body, {"options", "publicKey", "challenge"});
  std::string response = auth.makeCredential(reg).json();
  // Kept in a variable because the replay further down has to send exactly the same bytes.
  std::string finishBody = "{\"txn_id\":" + str(textAt(begin.body, {"txn_id"})) +
                           ",\"response\":" + response + ",\"invite_token\":" + str(p.token) + "}";
  auto finish = fs.post("/auth/webauthn/register/finish", finishBody, p);
  ASSERT_EQ(finish.status, 200) << finish.body;
  EXPECT_EQ(finish.body,
            "{\"enrolled_count\":1,\"session_issued\":false,\"status\":\"active\","
            "\"user_id\":" +
                std::to_string(userID) + "}\n");
  EXPECT_EQ(finish.header("Set-Cookie"), "") << "registration never signs in";

  // The first finish spent the transaction, so the second is refused for its txn_id, before the
  // used invite or the stored credential could matter.
  auto replay = fs.post("/auth/webauthn/register/finish", finishBody, p);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body, "transaction expired or unknown\n");

  // The invite is used up and the account holds the player role.
  auto consumed = fs.pool->queryRow(
      ctx(), "SELECT consumed_at IS NOT NULL FROM registration_invites WHERE token = $1",
      {auth::invite::storedForm(p.token)});
  // An ASSERT, because the next line dereferences the row and a failed query has none.
  ASSERT_TRUE(consumed);
  EXPECT_TRUE(consumed->boolean(0));
  EXPECT_EQ(fs.auditRows(userID, "register_begin", true, "challenge issued"), 1);
  EXPECT_EQ(
      fs.auditRows(userID, "register_finish", true, "credential stored; enrolled=1 status=active"),
      1);

  // Sign in, with the e-mail in another case and with blanks around it.
  Person signer = p;
  // Only the address text differs from p, so a successful begin shows that case and surrounding
  // blanks do not matter when the account is looked up.
  signer.email = "  " + lib::text::asciiLower(p.email) + " ";
  auto lb = fs.loginBegin(signer);
  ASSERT_EQ(lb.status, 200) << lb.body;
  auto lf = fs.loginFinish(p, auth, lb.body);
  ASSERT_EQ(lf.status, 200) << lf.body;
  EXPECT_EQ(intAt(lf.body, {"user_id"}), userID);
  EXPECT_EQ(textAt(lf.body, {"username"}), p.username);
  // A Cookie request header takes just the name and value, so the attributes in Set-Cookie cannot
  // be sent back with them.
  std::string cookie = cookiePair(lf.header("Set-Cookie"));
  auto who = fs.site().get("/whoami", {{"Cookie", cookie}});
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200);
  EXPECT_NE(who->body.find("\"roles\":[\"player\"]"), std::string::npos) << who->body;
  EXPECT_EQ(fs.auditRows(userID, "login_finish", true, "session issued"), 1);

  auto again = fs.loginFinish(p, auth, lb.body);
  EXPECT_EQ(again.status, 400) << "a used transaction is gone";
  EXPECT_EQ(again.body, "transaction expired or unknown\n");
  auto count = fs.pool->queryRow(ctx(),
                                 "SELECT sign_count, last_used_at IS NOT NULL FROM "
                                 "webauthn_credentials WHERE user_id = $1",
                                 {userID});
  ASSERT_TRUE(count);
  // A counter above zero, together with last_used_at being set, shows that a login updates the
  // credential row and does not merely read it.
  EXPECT_GT(count->int64(0), 0) << "the login's counter was stored";
  EXPECT_TRUE(count->boolean(1));
}

TEST(PasskeyFlow, TwoFactorThresholdAndPendingContinuation) {
  // With a minimum of 2 the account becomes active at the second credential: the first finish
  // counts 1 and answers pending, the second counts 2 and answers active.
  FlowSite fs(Env{{"AUTH_MIN_CREDENTIALS", "2"}});
  Person p = fs.invite();
  auto begin = fs.post("/auth/webauthn/register/begin",
                       "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
  ASSERT_EQ(begin.status, 200);
  auto first = FlowSite::authenticatorFor(begin.body);
  webauthn_test::Registration reg;
  reg.rpId = "localhost";
  reg.origin = fs.origin();
  reg.challenge = textAt(begin.body, {"options", "publicKey", "challenge"});
  auto f1 = fs.post("/auth/webauthn/register/finish",
                    "{\"txn_id\":" + str(textAt(begin.body, {"txn_id"})) +
                        ",\"response\":" + first.makeCredential(reg).json() +
                        ",\"invite_token\":" + str(p.token) + "}",
                    p);
  ASSERT_EQ(f1.status, 200) << f1.body;
  EXPECT_EQ(textAt(f1.body, {"status"}), "pending");
  EXPECT_EQ(intAt(f1.body, {"enrolled_count"}), 1);

  // A pending account cannot sign in yet.
  auto early = fs.loginBegin(p);
  EXPECT_EQ(early.status, 403);
  EXPECT_EQ(early.body, "account registration incomplete; add another authenticator\n");

  // Continuing needs the invite, even though the first finish consumed it.
  auto noToken = fs.post("/auth/webauthn/register/begin", "{\"email\":" + str(p.email) + "}", p);
  // The account exists by now, but knowing its address is not enough to add a factor to it.
  EXPECT_EQ(noToken.status, 403);
  EXPECT_EQ(noToken.body, "registration requires an invite\n");

  auto begin2 =
      fs.post("/auth/webauthn/register/begin",
              "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
  ASSERT_EQ(begin2.status, 200) << begin2.body;
  // The second begin finds the passkey stored by the first finish, so its count starts at 1.
  EXPECT_EQ(intAt(begin2.body, {"enrolled_count"}), 1);
  auto auth2 = FlowSite::authenticatorFor(begin2.body);
  // The relying party id and the origin stay as set for the first key; only the challenge is new
  // with each begin.
  reg.challenge = textAt(begin2.body, {"options", "publicKey", "challenge"});
  // This body carries no invite_token, unlike the first finish, and still succeeds: the token was
  // presented at the begin of this transaction.
  auto f2 = fs.post("/auth/webauthn/register/finish",
                    "{\"txn_id\":" + str(textAt(begin2.body, {"txn_id"})) +
                        ",\"response\":" + auth2.makeCredential(reg).json() + "}",
                    p);
  ASSERT_EQ(f2.status, 200) << f2.body;
  EXPECT_EQ(textAt(f2.body, {"status"}), "active");
  EXPECT_EQ(intAt(f2.body, {"enrolled_count"}), 2);
  EXPECT_EQ(at(f2.body, {"session_issued"})->raw, "false");

  // The same request that was accepted while the account was pending is refused once it is active,
  // so the account's status decides here and not the token.
  auto done = fs.post("/auth/webauthn/register/begin",
                      "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(done.body, "account already exists; use /login\n");
}

TEST(EnrolmentRules, Refusals) {
  FlowSite fs;
  Person reserved = fs.invite(3600s, "Admin");
  // A negative lifetime puts the expiry in the past from the start, so the test need not wait for
  // an invite to run out.
  Person expired = fs.invite(-1s);
  Person fresh = fs.invite();
  Person other = fs.invite();
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* answer;
  };
  // A missing token answers 403, while an unknown and an expired one share the same 400 text. The
  // unknown token is 64 hex digits, the shape of a real one, so its form alone gives no reason to
  // refuse it. None of these rows uses up the fresh invite, which is needed again below.
  const Case cases[] = {
      {"not json", "nope", 400, "invalid body\n"},
      {"no email", "{\"invite_token\":" + str(fresh.token) + "}", 400, "email is required\n"},
      {"no token", "{\"email\":" + str(fresh.email) + "}", 403,
       "registration requires an invite\n"},
      {"unknown token",
       "{\"email\":" + str(fresh.email) + ",\"invite_token\":\"" + std::string(64, 'a') + "\"}",
       400, "invalid or expired invite\n"},
      {"expired invite",
       "{\"email\":" + str(expired.email) + ",\"invite_token\":" + str(expired.token) + "}", 400,
       "invalid or expired invite\n"},
      {"reserved name",
       "{\"email\":" + str(reserved.email) + ",\"invite_token\":" + str(reserved.token) + "}", 400,
       "username is reserved\n"},
  };
  for (const auto& c : cases) {
    // The requests are all sent as the same person, so these six and the two at the end of the
    // test come from one address; the default begin limit has to leave room for them.
    auto r = fs.post("/auth/webauthn/register/begin", c.body, fresh);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }

  // An invite whose user name another account already holds (in any case) cannot be used.
  Person first = fs.invite();
  // A begin alone is enough to create the account, so the user name is held from here on although
  // no credential is ever finished.
  ASSERT_EQ(
      fs.post("/auth/webauthn/register/begin",
              "{\"email\":" + str(first.email) + ",\"invite_token\":" + str(first.token) + "}",
              first)
          .status,
      200);
  std::string upper = first.username;
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char.
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // This invite differs from the first in its address and matches its user name only when case is
  // ignored.
  Person clash = fs.invite(3600s, upper);
  auto taken = fs.post(
      "/auth/webauthn/register/begin",
      "{\"email\":" + str(clash.email) + ",\"invite_token\":" + str(clash.token) + "}", clash);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, "email or username already taken\n");

  // The request's e-mail only chooses the path: the account is made from the invite.
  auto made = fs.post(
      "/auth/webauthn/register/begin",
      "{\"email\":\"someone-else@example.com\",\"invite_token\":" + str(fresh.token) + "}", fresh);
  ASSERT_EQ(made.status, 200) << made.body;
  auto users = auth::user::NewStore(fs.pool);
  auto u = users->Get(ctx(), intAt(made.body, {"user_id"}));
  ASSERT_TRUE(u);
  // The stored address is the invite's in lower case, and not the someone-else address in the
  // request.
  EXPECT_EQ(u->Email, lib::text::asciiLower(fresh.email));
  // Begin creates the account as pending; it takes a finish that reaches the required number of
  // factors to activate it.
  EXPECT_EQ(u->Status, auth::MemberStatus::Pending);

  // A pending account continues only with an invite for its own address.
  auto wrongInvite = fs.post(
      "/auth/webauthn/register/begin",
      "{\"email\":" + str(fresh.email) + ",\"invite_token\":" + str(other.token) + "}", fresh);
  // The other invite is unused and not expired, so the refusal comes from its belonging to a
  // different address.
  EXPECT_EQ(wrongInvite.status, 400);
  EXPECT_EQ(wrongInvite.body, "invalid or expired invite\n");
}

TEST(PasskeyFlow, LoginBeginForUnknownAndPasskeylessAccounts) {
  FlowSite fs;
  Person nobody{"nobody-" + testsupport::uniqueSuffix() + "@example.com", "", "", randomIP()};
  auto unknown = fs.loginBegin(nobody);
  // An address without an account still gets a 200 and a txn_id of the usual 32 characters.
  // Finishing with that id then gives the same answer as a spent transaction.
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(at(unknown.body, {"options"})->raw, "{\"publicKey\":{}}");
  std::string txn = textAt(unknown.body, {"txn_id"});
  EXPECT_EQ(txn.size(), 32u);
  auto finish = fs.post("/auth/webauthn/login/finish",
                        "{\"txn_id\":" + str(txn) + ",\"response\":{}}", nobody);
  EXPECT_EQ(finish.status, 400);
  EXPECT_EQ(finish.body, "transaction expired or unknown\n");

  // An active account with only a code has no passkey to offer.
  auto users = auth::user::NewStore(fs.pool);
  // The account is made straight in the store, without any ceremony, so it has no passkey row at
  // all.
  auto u = users
               ->Create(ctx(), "codeonly-" + testsupport::uniqueSuffix() + "@example.com",
                        "co" + testsupport::uniqueSuffix().substr(0, 10))
               .value();
  // Without this step the account would still be pending, and login begin would stop at the 403
  // for incomplete registration instead of reaching the search for passkeys.
  ASSERT_TRUE(users->SetStatus(ctx(), u.ID, auth::MemberStatus::Active));
  Person codeOnly{u.Email, u.Username, "", randomIP()};
  auto noPasskey = fs.loginBegin(codeOnly);
  EXPECT_EQ(noPasskey.status, 500);
  EXPECT_EQ(noPasskey.body, "internal server error\n");
}

TEST(PasskeyFlow, FinishFailureBudgets) {
  // The per-credential budget is set far out of reach, so the limit of 2 failures for address and
  // e-mail is the one that trips.
  FlowSite fs(Env{{"AUTH_RATELIMIT_LOGIN_FINISH", "2"},
                  {"AUTH_RATELIMIT_LOGIN_FINISH_PER_CREDENTIAL", "100"}});
  Person p = fs.invite();
  auto begin = fs.post("/auth/webauthn/register/begin",
                       "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
  auto auth = FlowSite::authenticatorFor(begin.body);
  webauthn_test::Registration reg;
  reg.rpId = "localhost";
  reg.origin = fs.origin();
  reg.challenge = textAt(begin.body, {"options", "publicKey", "challenge"});
  ASSERT_EQ(fs.post("/auth/webauthn/register/finish",
                    "{\"txn_id\":" + str(textAt(begin.body, {"txn_id"})) +
                        ",\"response\":" + auth.makeCredential(reg).json() + "}",
                    p)
                .status,
            200);

  // Both corrupt finishes are answered 401, as the budget refuses only once it is full: failure
  // one and two are recorded, and the third attempt meets the limit.
  for (int i = 0; i < 2; ++i) {
    auto lb = fs.loginBegin(p);
    auto bad = fs.loginFinish(p, auth, lb.body, /*corrupt=*/true);
    EXPECT_EQ(bad.status, 401) << bad.body;
    EXPECT_EQ(bad.body, "login failed\n");
  }
  auto lb = fs.loginBegin(p);
  auto limited = fs.loginFinish(p, auth, lb.body);
  EXPECT_EQ(limited.status, 429) << "even a good assertion waits out the budget";
  int retry = std::stoi(limited.header("Retry-After"));
  // The bounds fit a window of one hour counted from the failures just made. If the oldest is 2
  // seconds old, about 3598 of the 3600 seconds remain; the lower bound leaves slack for a slow
  // run.
  EXPECT_GT(retry, 3500);
  EXPECT_LE(retry, 3600);

  // Another address has its own budget; a success records nothing.
  Person elsewhere = p;
  // The e-mail and the passkey stay the same, so only the new address can explain why this login
  // is let through.
  elsewhere.ip = randomIP();
  auto lb2 = fs.loginBegin(elsewhere);
  auto ok = fs.loginFinish(elsewhere, auth, lb2.body);
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto rdb = testsupport::testRedis();
  // Failures are kept in a sorted set whose key joins the address and the lower-case e-mail, and
  // ZCARD counts its members. Redis answers 0 for a key that does not exist, which is what a login
  // without failures leaves behind.
  auto card = rdb->command(ctx(), {"ZCARD", "login:finish:ip:" + elsewhere.ip +
                                                ":email:" + lib::text::asciiLower(p.email)});
  ASSERT_TRUE(card);
  EXPECT_EQ(card->integer, 0);

  // A malformed assertion counts against the address only.
  Person third = p;
  third.ip = randomIP();
  auto lb3 = fs.loginBegin(third);
  // The txn_id is real and only the response is incomplete, so the request gets past the
  // transaction lookup and fails while the assertion is read.
  auto malformed = fs.post(
      "/auth/webauthn/login/finish",
      "{\"txn_id\":" + str(textAt(lb3.body, {"txn_id"})) + ",\"response\":{\"id\":\"x\"}}", third);
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "invalid assertion response\n");
  auto perAddress = rdb->command(
      ctx(), {"ZCARD", "login:finish:ip:" + third.ip + ":email:" + lib::text::asciiLower(p.email)});
  // The malformed request is one entry in the set, even though it was answered 400 and not 401.
  EXPECT_EQ(perAddress->integer, 1);
}

TEST(CodeFlow, EnrolLoginReplayAndBudget) {
  // The budget equals the number of failures this test makes before its limit check. One more
  // failing request placed earlier would turn a later expected 200 or 401 into a 429.
  FlowSite fs(Env{{"AUTH_RATELIMIT_TOTP_FINISH", "3"}});
  Person p = fs.invite();
  auto setup = fs.post("/auth/totp/setup/begin",
                       "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
  ASSERT_EQ(setup.status, 200) << setup.body;
  std::string secret = textAt(setup.body, {"secret"});
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_TRUE(textAt(setup.body, {"qr_data_uri"}).starts_with("data:image/svg+xml;base64,"));
  std::int64_t userID = intAt(setup.body, {"user_id"});

  // A second begin replaces the secret: only the new one verifies.
  auto setup2 =
      fs.post("/auth/totp/setup/begin",
              "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
  std::string secret2 = textAt(setup2.body, {"secret"});
  // Fatal, because with equal secrets the stale code below would verify and the rest of the test
  // would mean nothing.
  ASSERT_NE(secret, secret2);
  auto stale = fs.post("/auth/totp/setup/finish",
                       "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret)) + "}", p);
  EXPECT_EQ(stale.status, 401);

  std::string code = codeFor(secret2);
  // The code is sent with blanks around it and must still verify. The replay below sends it
  // without them, so the spent code is recognised whatever the spacing.
  std::string finishBody = "{\"email\":" + str(p.email) + ",\"code\":" + str(" " + code + " ") +
                           ",\"invite_token\":" + str(p.token) + "}";
  auto finish = fs.post("/auth/totp/setup/finish", finishBody, p);
  ASSERT_EQ(finish.status, 200) << finish.body;
  EXPECT_EQ(finish.body, "{\"enrolled_count\":1,\"status\":\"active\",\"user_id\":" +
                             std::to_string(userID) + "}\n");
  EXPECT_EQ(fs.auditRows(userID, "totp_setup", true, "totp verified; enrolled=1 status=active"), 1);

  // The same code again is a replay, whichever endpoint sees it.
  auto replayLogin =
      fs.post("/auth/totp/login", "{\"email\":" + str(p.email) + ",\"code\":" + str(code) + "}", p);
  EXPECT_EQ(replayLogin.status, 401);
  EXPECT_EQ(replayLogin.body, "invalid code\n");

  // A later step signs in, once.
  std::string next = codeFor(secret2, 1);
  // The offset of 1 gives the code of the step after the current one. It is newer than the code
  // spent at setup, so the test can sign in without waiting for the clock, provided the server
  // accepts a code one step ahead.
  auto login =
      fs.post("/auth/totp/login", "{\"email\":" + str(p.email) + ",\"code\":" + str(next) + "}", p);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(intAt(login.body, {"user_id"}), userID);
  EXPECT_NE(login.header("Set-Cookie").find("sid="), std::string::npos);
  EXPECT_EQ(fs.auditRows(userID, "totp_login", true, "totp login success"), 1);
  // This is the third failure and fills the budget; it is still judged on the code and answered
  // 401.
  auto twice =
      fs.post("/auth/totp/login", "{\"email\":" + str(p.email) + ",\"code\":" + str(next) + "}", p);
  EXPECT_EQ(twice.status, 401);

  // Failures so far: the stale setup code and the two replays. Case and blank variants of the
  // address share the bucket now, so the next attempt is refused even with a good code.
  Person variant = p;
  variant.email = " " + lib::text::asciiLower(p.email);
  auto limited = fs.post(
      "/auth/totp/login",
      "{\"email\":" + str(variant.email) + ",\"code\":" + str(codeFor(secret2, -1)) + "}", variant);
  // A 429 in place of a 401 shows that the limit is applied before the code is judged.
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_LE(std::stoi(limited.header("Retry-After")), 3600);
  // Rate-limited events carry no user id, so the query cannot be narrowed to this person, and rows
  // from other runs may match as well; hence at least one is expected and not exactly one. In the
  // pattern hours and minutes are optional and seconds are required: 59m58s and 1h0m0s both match.
  auto audited = fs.pool->queryRow(ctx(),
                                   "SELECT count(*) FROM auth_events WHERE user_id IS NULL AND "
                                   "type = 'totp_login' AND NOT ok AND detail ~ "
                                   "'^rate-limited; retry after ([0-9]+h)?([0-9]+m)?[0-9]+s$'");
  ASSERT_TRUE(audited);
  EXPECT_GE(audited->int64(0), 1) << "the detail gives the wait in hours, minutes and seconds";

  Person elsewhere = p;
  elsewhere.ip = randomIP();
  // The body names the same account as before and only the sending address changes, so a 401 shows
  // that the bucket is keyed by address and e-mail together.
  auto wrong = fs.post("/auth/totp/login", "{\"email\":" + str(p.email) + ",\"code\":\"000000\"}",
                       elsewhere);
  EXPECT_TRUE(wrong.status == 401) << "another address is not limited: " << wrong.body;
}

TEST(CodeFlow, LoginRefusals) {
  FlowSite fs;
  auto users = auth::user::NewStore(fs.pool);
  std::string tag = testsupport::uniqueSuffix();
  // A created account stays pending until its status is set, which is the state the 403 case
  // needs; the second account is activated for the case after it.
  auto pending =
      users->Create(ctx(), "pend" + tag + "@example.com", "pe" + tag.substr(0, 10)).value();
  auto active =
      users->Create(ctx(), "act" + tag + "@example.com", "ac" + tag.substr(0, 10)).value();
  ASSERT_TRUE(users->SetStatus(ctx(), active.ID, auth::MemberStatus::Active));
  // Only the address matters here, since each body in the table brings its own e-mail.
  Person p{"", "", "", randomIP()};
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* answer;
  };
  // An unknown address and an active account that never enrolled a code get the same status and
  // text. The pending account is told apart with a 403.
  const Case cases[] = {
      {"not json", "[", 400, "invalid body\n"},
      {"no code", "{\"email\":\"a@b\"}", 400, "email and code are required\n"},
      {"unknown", "{\"email\":\"nobody@x\",\"code\":\"123456\"}", 401, "invalid credentials\n"},
      {"pending", "{\"email\":" + str(pending.Email) + ",\"code\":\"123456\"}", 403,
       "account registration incomplete\n"},
      {"never enrolled", "{\"email\":" + str(active.Email) + ",\"code\":\"123456\"}", 401,
       "invalid credentials\n"},
  };
  for (const auto& c : cases) {
    auto r = fs.post("/auth/totp/login", c.body, p);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // The log is read from another process's output and may lag behind the HTTP reply, so the test
  // waits up to 5 seconds for the line.
  EXPECT_TRUE(fs.site().proc->waitForStdout("\"msg\":\"totp login: check verified failed\"", 5s));
}

// With the log and the signing key a session id is a cookie: the server's lines name sessions
// by the first 12 hex digits of the id's SHA-256 instead, the same on every line, and never by
// the id. Each path that names one: a sign-in, the dev route, a session whose member is gone.
TEST(SessionLog, SessionsAreNamedByFingerprintNeverById) {
  FlowSite fs;
  Person p = fs.invite();
  auto auth = fs.enrolPasskey(p);
  auto lb = fs.loginBegin(p);
  ASSERT_EQ(lb.status, 200) << lb.body;
  auto lf = fs.loginFinish(p, auth, lb.body);
  ASSERT_EQ(lf.status, 200) << lf.body;
  // The reply gives the member the full session id, which is the text that must not turn up in the
  // log.
  const std::string signedIn = textAt(lf.body, {"session_id"});
  const std::int64_t userID = intAt(lf.body, {"user_id"});

  // The debug route issues a session for a user id alone, without a ceremony, and so logs through
  // a path of its own.
  auto dev = fs.site().post("/debug/session", "{\"user_id\":" + std::to_string(userID) + "}");
  ASSERT_TRUE(dev && dev->status == 201);
  const std::string issued = textAt(dev->body, {"session_id"});

  // A live session of an account that has no row: the member check logs it.
  const std::string orphan = lib::crypto::hexEncode(lib::crypto::randomBytes(32));
  // No account has the id -1. The expiry lies an hour ahead so that the session counts as live and
  // the request gets as far as looking for its member.
  testsupport::mustExec(*fs.pool,
                        "INSERT INTO sessions (id, user_id, expires_at)"
                        " VALUES ($1, -1, now() + interval '1 hour')",
                        {orphan});
  // The key given here has to be the one the server signs cookies with. With any other the cookie
  // would be rejected before the session is looked up, and the log line awaited below would never
  // appear.
  auto who = fs.site().get(
      "/whoami", {{"Cookie", "sid=" + auth::session::CookieValue(orphan, std::string(32, 'k'))}});
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 401);
  // Of the three paths this one ran last, so waiting for its line before taking the snapshot gives
  // the earlier two time to arrive as well.
  ASSERT_TRUE(fs.site().proc->waitForStdout("\"msg\":\"session references missing user\"", 5s));
  auto out = fs.site().proc->stdoutText() + fs.site().proc->stderrText();

  struct Case {
    const char* msg;
    // A reference is enough because the three ids are locals that outlive the table.
    const std::string& id;
  };
  const Case cases[] = {
      {"login: success", signedIn},
      {"debug: session issued", issued},
      {"session references missing user", orphan},
  };
  for (const auto& c : cases) {
    // The search for the id only proves something if the whole id is searched for: 32 bytes in hex
    // are 64 digits.
    ASSERT_EQ(c.id.size(), 64u) << c.msg;
    EXPECT_EQ(out.find(c.id), std::string::npos) << c.msg << ": the id itself is logged";
    // The hash is taken over the 64-character text of the id, not over the 32 bytes it encodes;
    // hashing the decoded bytes would give a different fingerprint.
    const std::string fingerprint = lib::crypto::hexEncode(lib::crypto::sha256(c.id)).substr(0, 12);
    std::string line, l;
    for (std::istringstream in(out); std::getline(in, l);) {
      // A later match overwrites an earlier one, so the last line with this message is checked.
      // Without a match the line stays empty and the check below fails.
      if (l.find(std::string("\"msg\":\"") + c.msg + "\"") != std::string::npos) line = l;
    }
    EXPECT_NE(line.find("\"session_id\":\"" + fingerprint + "\""), std::string::npos)
        << c.msg << ": " << line;
  }
}

TEST(BeginLimits, RegistrationAndCodeSetupShareOneBudget) {
  // One passkey begin and one code begin together use up the budget of 2, so the third request is
  // refused although its own route has been called just once before.
  FlowSite fs(Env{{"AUTH_RATELIMIT_REGISTER_BEGIN", "2"}});
  Person p = fs.invite();
  std::string body = "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}";
  // The same token serves both begins, because starting an enrolment does not use the invite up.
  EXPECT_EQ(fs.post("/auth/webauthn/register/begin", body, p).status, 200);
  EXPECT_EQ(fs.post("/auth/totp/setup/begin", body, p).status, 200);
  auto third = fs.post("/auth/totp/setup/begin", body, p);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "rate limited\n");
  EXPECT_FALSE(third.header("Retry-After").empty());
  // The refusal still carries the security headers, so a limited request is not answered ahead of
  // the code that adds them.
  EXPECT_EQ(third.header("X-Frame-Options"), "DENY");
  // Finish routes have no per-address limit in front of them.
  EXPECT_EQ(fs.post("/auth/totp/setup/finish", "{}", p).status, 400);
}

}  // namespace
