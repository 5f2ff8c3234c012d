// Failure budgets of the sign-in finish routes against the real server, PostgreSQL and Redis:
// parallel attempts, clients that go away, the per-account code budget and what a budget key is
// made of.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/flow_fixture.hpp"

namespace {

using namespace flowtest;
using namespace std::chrono_literals;

// Asks Redis directly for the size of a sorted set, so a count is checked apart from what the
// server answers. Redis reports 0 for a key that does not exist, so an expected 0 passes for a
// misspelt key as well.
std::int64_t zcard(const std::string& key) {
  return testsupport::testRedis()->command(ctx(), {"ZCARD", key}).value().integer;
}

// Written by all the threads of sendAll at once, hence atomic. Each request raises exactly one of
// the three, so together they add up to the number of bodies sent.
struct Tally {
  std::atomic<int> judged{0};   // the expected failure answer
  std::atomic<int> limited{0};  // 429
  std::atomic<int> other{0};
};

// Sends every body at once, each on its own connection; a status of `judged` counts as judged.
void sendAll(FlowSite& fs, const std::string& target, const std::vector<std::string>& bodies,
             const Person& p, int judged, Tally& t) {
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    // The thread gets its own copy of the body and shares the rest by reference; those references
    // hold because sendAll joins every thread before it returns.
    threads.emplace_back([&, body] {
      auto r = fs.site().post(target, body, p.headers());
      // A request with no answer at all falls through to `other`, so a dropped connection cannot
      // pass for a refusal.
      if (r && r->status == judged)
        ++t.judged;
      else if (r && r->status == 429)
        ++t.limited;
      else
        ++t.other;
    });
  }
  // The tally is final only after these joins, and destroying a std::thread that is still joinable
  // would end the process.
  for (auto& th : threads)
    th.join();
}

TEST(CodeBudget, ParallelWrongCodesAreJudgedOnlyUpToTheLimit) {
  // The account budget is lifted to 1000 so that only the budget of 6 per address and e-mail can
  // trip. Of 40 parallel attempts, 6 are then judged and 34 refused.
  FlowSite fs(
      Env{{"AUTH_RATELIMIT_TOTP_FINISH", "6"}, {"AUTH_RATELIMIT_TOTP_FINISH_PER_ACCOUNT", "1000"}});
  Person p = fs.invite();
  auto [secret, userID] = fs.enrolCode(p);
  // A code of a step far away is wrong now, and never accidentally right.
  std::string body = "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret, 1000)) + "}";
  Tally t;
  sendAll(fs, "/auth/totp/login", std::vector<std::string>(40, body), p, 401, t);
  EXPECT_EQ(t.judged, 6);
  EXPECT_EQ(t.limited, 34);
  EXPECT_EQ(t.other, 0);
  // The set holds 6 entries and not 40: a refused attempt adds nothing. The key carries the e-mail
  // in lower case, whatever the spelling in the request.
  EXPECT_EQ(zcard("totp:finish:ip:" + p.ip + ":email:" + lib::text::asciiLower(p.email)), 6);
  EXPECT_EQ(fs.auditRows(userID, "totp_login", false, "totp code invalid"), 6);
}

TEST(PasskeyBudget, ParallelBadSignaturesAreVerifiedOnlyUpToTheLimit) {
  struct Case {
    const char* name;
    const char* perAddress;
    const char* perCredential;
  };
  // Each case sets one budget to 3 and the other to 1000, so the refusals can be put down to a
  // single budget: 20 attempts give 3 verified and 17 refused either way.
  const Case cases[] = {{"per address and e-mail", "3", "1000"}, {"per credential", "1000", "3"}};
  for (const auto& c : cases) {
    FlowSite fs(Env{{"AUTH_RATELIMIT_LOGIN_FINISH", c.perAddress},
                    {"AUTH_RATELIMIT_LOGIN_FINISH_PER_CREDENTIAL", c.perCredential}});
    Person p = fs.invite();
    auto auth = fs.enrolPasskey(p);
    std::vector<std::string> bodies;
    for (int i = 0; i < 20; ++i) {
      // Every body answers a loginBegin of its own, and all are built before the first is sent, so
      // the burst consists of finish requests only.
      bodies.push_back(fs.loginFinishBody(auth, fs.loginBegin(p).body, /*corrupt=*/true));
    }
    Tally t;
    sendAll(fs, "/auth/webauthn/login/finish", bodies, p, 401, t);
    EXPECT_EQ(t.judged, 3) << c.name;
    EXPECT_EQ(t.limited, 17) << c.name;
    EXPECT_EQ(t.other, 0) << c.name;
  }
}

TEST(PasskeyBudget, CredentialBudgetIsKeyedByTheVerifiedCredential) {
  FlowSite fs(Env{{"AUTH_RATELIMIT_LOGIN_FINISH", "1000"}});
  Person p = fs.invite();
  auto auth = fs.enrolPasskey(p);
  // The budget has to be counted under the ID of the credential enrolled here, not under one that
  // merely appears in the request.
  std::string key = "login:finish:cred:" + lib::crypto::base64UrlEncode(auth.credentialId());
  std::string decoy = "decoy" + testsupport::uniqueSuffix();
  // Members that a case-insensitive reading would take for "id", before and after it.
  const std::pair<const char*, const char*> spellings[] = {{"{\"ID\":\"", "\","},
                                                           {"{\"Id\":\"", "\","}};
  int failures = 0;
  for (const auto& [open, close] : spellings) {
    std::string body = fs.loginFinishBody(auth, fs.loginBegin(p).body, /*corrupt=*/true);
    // find gives the start of `"response":{`; adding the 11 characters of `"response":` lands on
    // the opening brace itself.
    auto response = body.find("\"response\":{") + std::string("\"response\":").size();
    std::string before = body;
    // The brace is swapped for one followed by the decoy member, which makes the decoy the first
    // member of the response object and leaves the rest untouched.
    before.replace(response, 1, std::string(open) + decoy + close);
    std::string after = fs.loginFinishBody(auth, fs.loginBegin(p).body, /*corrupt=*/true);
    // The last `}}` closes an inner object and then the one around it. Inserting in front of it
    // makes the decoy the last member of the inner object.
    auto end = after.rfind("}}");
    after.insert(end, std::string(",\"iD\":\"") + decoy + "\"");
    for (const auto& b : {before, after}) {
      auto r = fs.site().post("/auth/webauthn/login/finish", b, p.headers());
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << r->body << "\n" << b;
      ++failures;
    }
  }
  // Two spellings with two bodies each make 4 failures. All 4 must be on the real credential's key
  // and none on the decoy's.
  EXPECT_EQ(zcard(key), failures);
  EXPECT_EQ(zcard("login:finish:cred:" + decoy), 0);
}

TEST(CodeBudget, PerAccountBudgetSpansAddresses) {
  struct Case {
    const char* name;
    const char* limit;
    int refusedFrom;  // 0: never refused
  };
  // With a limit of 4, attempts 1 to 4 are judged and 5 and 6 are refused. A limit of 0 turns the
  // budget off: all 6 are judged and nothing is counted.
  const Case cases[] = {{"limit 4", "4", 5}, {"switched off", "0", 0}};
  for (const auto& c : cases) {
    FlowSite fs(Env{{"AUTH_RATELIMIT_TOTP_FINISH_PER_ACCOUNT", c.limit}});
    Person p = fs.invite();
    auto [secret, userID] = fs.enrolCode(p);
    std::string wrong =
        "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret, 1000)) + "}";
    for (int i = 1; i <= 6; ++i) {
      Person from = p;
      from.ip = randomIP();  // a fresh address each time: only the account budget can trip
      auto r = fs.post("/auth/totp/login", wrong, from);
      bool refused = c.refusedFrom != 0 && i >= c.refusedFrom;
      EXPECT_EQ(r.status, refused ? 429 : 401) << c.name << " attempt " << i << ": " << r.body;
      if (!refused) continue;
      EXPECT_EQ(r.body, "rate limited\n");
      EXPECT_FALSE(r.header("Retry-After").empty()) << c.name;
      // Answered and audited as the address budget is.
      auto audited = fs.pool->queryRow(
          ctx(),
          "SELECT count(*) FROM auth_events WHERE user_id IS NULL AND type = 'totp_login' AND "
          "NOT ok AND ip = $1 AND detail ~ '^rate-limited; retry after "
          "([0-9]+h)?([0-9]+m)?[0-9]+s$'",
          {from.ip});
      // The address was drawn for this attempt, which ties the row to this one refusal. The row
      // names no user, and its detail must end in a wait such as 45s or 1h2m3s.
      ASSERT_TRUE(audited);
      EXPECT_EQ(audited->int64(0), 1) << c.name << " attempt " << i;
    }
    std::string accountKey = "totp:finish:email:" + lib::text::asciiLower(p.email);
    // Six attempts were sent but only the 4 judged ones are in the set; with the budget off the
    // key is not written.
    EXPECT_EQ(zcard(accountKey), c.refusedFrom == 0 ? 0 : 4) << c.name;

    // A good code from yet another address is also held back once the account's budget is full.
    Person last = p;
    last.ip = randomIP();
    auto good =
        fs.post("/auth/totp/login",
                "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret, 1)) + "}", last);
    EXPECT_EQ(good.status, c.refusedFrom == 0 ? 200 : 429) << c.name << ": " << good.body;
  }
}

TEST(CodeBudget, SuccessLeavesTheBudgetsAsTheyWere) {
  FlowSite fs;
  Person p = fs.invite();
  auto [secret, userID] = fs.enrolCode(p);
  std::string email = lib::text::asciiLower(p.email);
  // Two failures come first so that the check after the success cuts both ways: 3 would mean the
  // success was counted, 0 that it cleared the budget.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        fs.post("/auth/totp/login",
                "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret, 1000)) + "}", p)
            .status,
        401);
  }
  auto ok = fs.post("/auth/totp/login",
                    "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret, 1)) + "}", p);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(zcard("totp:finish:ip:" + p.ip + ":email:" + email), 2);
  EXPECT_EQ(zcard("totp:finish:email:" + email), 2);
}

TEST(CodeBudget, ClientsThatGoAwayAreCountedAllTheSame) {
  FlowSite fs(Env{{"AUTH_RATELIMIT_TOTP_FINISH", "1000"},
                  {"AUTH_RATELIMIT_TOTP_FINISH_PER_ACCOUNT", "1000"}});
  Person p = fs.invite();
  auto [secret, userID] = fs.enrolCode(p);
  std::string body = "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret, 1000)) + "}";
  // The request is written out by hand because it goes through httpRaw, which can close its
  // sending side. Content-Length is the body's size in bytes and must match for the server to see
  // a complete request.
  std::string raw = "POST /auth/totp/login HTTP/1.1\r\nHost: localhost\r\nOrigin: " + fs.origin() +
                    "\r\nX-Forwarded-For: " + p.ip + "\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int kAttempts = 30;
  int judged = 0;
  for (int i = 0; i < kAttempts; ++i) {
    auto r = testsupport::httpRaw(fs.site().port, raw, /*halfClose=*/true);
    if (r && r->status == 401 && r->body == "invalid code\n") ++judged;
  }
  EXPECT_EQ(judged, kAttempts) << "an admitted attempt is judged even when its client has left";
  // An answer can come before the count is written, so allow the last ones a moment.
  std::string key = "totp:finish:ip:" + p.ip + ":email:" + lib::text::asciiLower(p.email);
  // Polls for at most 50 times 100 ms, 5 seconds, and stops as soon as the count is reached.
  // Running out of time is not an error here; the check below reports it.
  for (int i = 0; i < 50 && zcard(key) < kAttempts; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(zcard(key), kAttempts);
  EXPECT_EQ(zcard("totp:finish:email:" + lib::text::asciiLower(p.email)), kAttempts);
}

TEST(StoredUserAgent, KeptToItsFirst512BytesOfValidText) {
  // Both budgets are lifted because every case spends a failed attempt, and a refused one would
  // not leave the row that is read back by user.
  FlowSite fs(Env{{"AUTH_RATELIMIT_TOTP_FINISH", "1000"},
                  {"AUTH_RATELIMIT_TOTP_FINISH_PER_ACCOUNT", "1000"}});
  Person p = fs.invite();
  auto [secret, userID] = fs.enrolCode(p);
  struct Case {
    const char* name;
    std::string sent;
    std::string stored;
  };
  const std::string e = "\xC3\xA9";  // é, two bytes
  // The cut must not split a character: 511 one-byte letters and a two-byte é make 513 bytes, and
  // a cut at 512 would keep half the é, so only 511 are stored. Each invalid byte becomes the
  // three bytes of U+FFFD.
  const Case cases[] = {
      {"short", "Mozilla/5.0 (X11)", "Mozilla/5.0 (X11)"},
      {"exactly 512", std::string(512, 'a'), std::string(512, 'a')},
      {"long", std::string(20000, 'b'), std::string(512, 'b')},
      {"cut inside a character", std::string(511, 'c') + e + "tail", std::string(511, 'c')},
      {"invalid bytes", "ok\xFF\xFE", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = fs.post("/auth/totp/login",
                     "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret, 1000)) + "}",
                     p, {{"User-Agent", c.sent}});
    EXPECT_EQ(r.status, 401) << c.name << ": " << r.body;
    // The highest ID is the event of the request just sent, as this test sends its requests one
    // after another for its own user.
    auto row = fs.pool->queryRow(
        ctx(), "SELECT user_agent FROM auth_events WHERE user_id = $1 ORDER BY id DESC LIMIT 1",
        {userID});
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->text(0), c.stored) << c.name;
  }
  // The session row too.
  auto ok = fs.post("/auth/totp/login",
                    "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret, 1)) + "}", p,
                    {{"User-Agent", std::string(4000, 'd')}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto session = fs.pool->queryRow(
      ctx(), "SELECT user_agent FROM sessions WHERE user_id = $1 ORDER BY created_at DESC LIMIT 1",
      {userID});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->text(0), std::string(512, 'd'));
}

}  // namespace
