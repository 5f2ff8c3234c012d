/*
 * Covers the Redis store for WebAuthn challenges, the transaction ids they are kept under, and the
 * service that builds registration and login options. Put saves a state under a kind and a
 * transaction id, and Get hands it out once for the same pair. The store's main cases need the
 * test Redis. The service cases get a client for a port where nothing answers, which works because
 * beginning a registration or login does not reach the store.
 */
#include "auth/internal/authn/challenge.hpp"

#include <gtest/gtest.h>

#include <set>

#include "auth/internal/authn/authn.hpp"
#include "auth/internal/server/auth.hpp"
#include "support/db.hpp"

namespace auth::authn {
namespace {

using namespace std::chrono_literals;

// The 5 s start at each call, so every command gets a fresh deadline.
lib::Context ctx() {
  return lib::Context::background().withTimeout(5s);
}

lib::webauthn::SessionData state() {
  lib::webauthn::SessionData s;
  s.challenge = "Y2hhbGxlbmdl";
  s.rpId = "localhost";
  // These are control bytes, not text, so the round trip also shows that a binary user id survives
  // being stored.
  s.userId = std::string(32, '\x01');
  s.allowedCredentials = {"cred-1"};
  return s;
}

TEST(ChallengeStore, TakenOnceUnderItsKindForTwoMinutes) {
  auto rdb = testsupport::testRedis();
  auto store = NewChallengeStore(rdb);
  std::string txn = server::newTxnID();
  ASSERT_TRUE(store->Put(ctx(), "login", txn, state()));

  auto ttl = rdb->command(ctx(), {"PTTL", "webauthn:login:" + txn});
  ASSERT_TRUE(ttl);
  // PTTL answers in milliseconds, and up to a second may pass after Put. A missing key would give
  // -2 and one without expiry -1, so the lower bound catches both.
  EXPECT_GT(ttl->integer, 119'000);
  EXPECT_LE(ttl->integer, 120'000);

  // The kind is part of the key, so this looks at webauthn:register: and must leave the login
  // state in place for the next Get.
  auto wrongKind = store->Get(ctx(), "register", txn);
  ASSERT_FALSE(wrongKind);
  EXPECT_TRUE(lib::is(wrongKind.error(), ErrChallengeNotFound));

  auto got = store->Get(ctx(), "login", txn);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->challenge, "Y2hhbGxlbmdl");
  EXPECT_EQ(got->userId, std::string(32, '\x01'));
  EXPECT_EQ(got->allowedCredentials, std::vector<std::string>{"cred-1"});

  // The first Get removed the key, so a used challenge gives the same error as an expired one.
  auto second = store->Get(ctx(), "login", txn);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "challenge not found or expired");
}

TEST(ChallengeStore, ExpiredOrUndecodableStates) {
  auto rdb = testsupport::testRedis();
  auto store = NewChallengeStore(rdb);
  std::string txn = server::newTxnID();
  ASSERT_TRUE(store->Put(ctx(), "register", txn, state()));
  // Stand in for 121 seconds passing.
  ASSERT_TRUE(rdb->command(ctx(), {"PEXPIRE", "webauthn:register:" + txn, "1"}));
  // The sleep is well over the 1 ms left to the key, so it has expired when Get asks for it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(lib::is(store->Get(ctx(), "register", txn).error(), ErrChallengeNotFound));

  // Written straight to Redis, as Put would only store a state that can be decoded.
  ASSERT_TRUE(rdb->setEx(ctx(), "webauthn:register:junk-" + txn, "not json", 10s));
  auto junk = store->Get(ctx(), "register", "junk-" + txn);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("unmarshal session: "));
  // Get takes the value out of Redis before decoding it, so a broken state cannot be tried twice.
  EXPECT_TRUE(
      lib::is(rdb->getDel(ctx(), "webauthn:register:junk-" + txn).error(), lib::redis::ErrNil))
      << "the key is gone either way";

  // Creating the client does not connect. The failure shows at the first command, and the prefix
  // tells which one it was.
  auto down = NewChallengeStore(lib::redis::Client::create({.addr = "127.0.0.1:1"}));
  EXPECT_TRUE(down->Put(ctx(), "login", txn, state()).error().text().starts_with("redis set: "));
  EXPECT_TRUE(down->Get(ctx(), "login", txn).error().text().starts_with("redis getdel: "));
}

TEST(TxnID, ThirtyTwoLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = server::newTxnID();
    // 32 hex digits are 16 bytes, or 128 bits.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert reports false for an id already in the set, so a repeat among the 200 fails here.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Service, ConfigurationErrors) {
  auto store = NewChallengeStore(lib::redis::Client::create({.addr = "127.0.0.1:1"}));
  auto noOrigins =
      Service::New({.RPID = "localhost", .RPDisplayName = "x", .RPOrigins = {}}, store);
  ASSERT_FALSE(noOrigins);
  EXPECT_TRUE(noOrigins.error().text().starts_with("webauthn config: "));
  auto badID = Service::New(
      {.RPID = "not a domain", .RPDisplayName = "x", .RPOrigins = {"http://localhost"}}, store);
  ASSERT_FALSE(badID);
  EXPECT_TRUE(badID.error().text().starts_with("webauthn config: "));

  // An empty display name passes construction but no registration can begin.
  auto noName = Service::New(
      {.RPID = "localhost", .RPDisplayName = "", .RPOrigins = {"http://localhost"}}, store);
  ASSERT_TRUE(noName);
  // The empty second member is the list of passkeys, which is what the login check below relies
  // on.
  user::WebAuthnUser u{{.ID = 1,
                        .Email = "a@b",
                        .Username = "abc",
                        .WebAuthnHandle = std::string(32, 'h'),
                        .Status = auth::MemberStatus::Pending},
                       {}};
  EXPECT_FALSE((*noName)->BeginRegistration(u));
  EXPECT_FALSE((*noName)->BeginLogin(u)) << "an account without passkeys cannot sign in";
}

TEST(Service, OptionsCarryTheRequiredMembers) {
  auto store = NewChallengeStore(lib::redis::Client::create({.addr = "127.0.0.1:1"}));
  auto svc = Service::New(
      {.RPID = "localhost", .RPDisplayName = "Site Auth", .RPOrigins = {"http://localhost:8080"}},
      store);
  ASSERT_TRUE(svc);
  lib::webauthn::Credential c;
  c.id = "cred";
  c.transports = {"internal"};
  user::WebAuthnUser u{{.ID = 1,
                        .Email = "a@b.c",
                        .Username = "abc",
                        .WebAuthnHandle = std::string(32, 'h'),
                        .Status = auth::MemberStatus::Active},
                       {c}};
  auto reg = (*svc)->BeginRegistration(u);
  ASSERT_TRUE(reg);
  const std::string& o = reg->options;
  EXPECT_NE(o.find("\"authenticatorSelection\":{}"), std::string::npos) << o;
  // pos moves to each match, so an algorithm must come after the one before it in the list. The
  // comma in the search text keeps -7 from matching a longer number such as -70.
  std::size_t pos = 0;
  for (const char* alg : {"-7", "-35", "-36", "-257", "-258", "-259", "-37", "-38", "-39", "-8"}) {
    auto at = o.find("\"alg\":" + std::string(alg) + ",", pos);
    ASSERT_NE(at, std::string::npos) << alg << " in order";
    pos = at;
  }
  EXPECT_NE(o.find("\"timeout\":300000"), std::string::npos);
  // The user already has a passkey, yet the registration options do not list it.
  EXPECT_EQ(o.find("excludeCredentials"), std::string::npos);
  // The email becomes the account name and the username the display name.
  EXPECT_NE(o.find("\"name\":\"a@b.c\""), std::string::npos);
  EXPECT_NE(o.find("\"displayName\":\"abc\""), std::string::npos);

  auto login = (*svc)->BeginLogin(u);
  ASSERT_TRUE(login);
  // Login does list the user's passkey, with the transports saved for it.
  EXPECT_NE(login->options.find("\"allowCredentials\":[{"), std::string::npos) << login->options;
  EXPECT_NE(login->options.find("\"transports\":[\"internal\"]"), std::string::npos);
  EXPECT_NE(login->options.find("\"rpId\":\"localhost\""), std::string::npos);
}

}  // namespace
}  // namespace auth::authn
