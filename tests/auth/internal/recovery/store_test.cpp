/*
 * Tests of one-time recovery links against a real database. member() sets up an account with
 * passkeys, an app secret and sessions, link() issues a link for it, and redeemWithPasskey() uses
 * the link while storing a new passkey in the same transaction. The counting helpers then read the
 * tables to see what was removed or revoked. Validate and offerTotpSecret take the plain token,
 * while redeem takes its stored form. The rule behind most tests is that a link works once, and
 * that its removals happen together with the new passkey or not at all.
 */
#include "auth/internal/recovery/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/internal/invite/store.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/crypto/crypto.hpp"
#include "support/db.hpp"

namespace auth::recovery {
namespace {

using namespace std::chrono_literals;

// Called anew for each operation, so each has its own ten seconds.
lib::Context ctx() {
  return lib::Context::background().withTimeout(10s);
}

// pool has to stay above the two stores, which are built from it in declaration order.
class RecoveryStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  StorePtr store = NewStore(pool);
  user::StorePtr users = user::NewStore(pool);

  // An active member with `passkeys` passkeys, a verified app secret and `sessions` live
  // sessions.
  std::int64_t member(int passkeys, int sessions) {
    // Keeps address and name unique, so members of other tests or runs do not collide; the name
    // takes at most ten characters of it.
    std::string tag = testsupport::uniqueSuffix();
    auto u = users->Create(ctx(), "rec" + tag + "@example.com", "rc" + tag.substr(0, 10));
    EXPECT_TRUE(u) << u.error().text();
    EXPECT_TRUE(users->SetStatus(ctx(), u->ID, auth::MemberStatus::Active));
    for (int i = 0; i < passkeys; ++i)
      addPasskey(u->ID);
    testsupport::mustExec(*pool,
                          "INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, "
                          "'OLDSECRET', true)",
                          {u->ID});
    for (int i = 0; i < sessions; ++i) {
      testsupport::mustExec(*pool,
                            "INSERT INTO sessions (id, user_id, expires_at) VALUES ($1, $2, "
                            "now() + interval '1 hour')",
                            {lib::crypto::hexEncode(lib::crypto::randomBytes(32)), u->ID});
    }
    return u->ID;
  }

  // The random id makes each call a different credential. The key text can be a dummy because no
  // test here checks a signature.
  static lib::webauthn::Credential passkey() {
    return {.id = lib::crypto::randomBytes(16), .publicKey = "k"};
  }

  // A function of its own because ASSERT needs one that returns void, which member() does not.
  void addPasskey(std::int64_t userID) {
    ASSERT_TRUE(users->AddCredential(ctx(), userID, passkey()));
  }

  // A failed query gives -1, which no test expects, so it cannot pass for an empty table.
  std::int64_t count(const std::string& sql, std::int64_t userID) {
    auto row = pool->queryRow(ctx(), sql, {userID});
    return row ? row->int64(0) : -1;
  }
  std::int64_t passkeys(std::int64_t id) {
    return count("SELECT count(*) FROM webauthn_credentials WHERE user_id = $1", id);
  }
  std::int64_t apps(std::int64_t id) {
    return count("SELECT count(*) FROM totp_secrets WHERE user_id = $1", id);
  }
  // Live here means not revoked; the expiry is not looked at, and member() sets it an hour ahead.
  std::int64_t liveSessions(std::int64_t id) {
    return count("SELECT count(*) FROM sessions WHERE user_id = $1 AND NOT revoked", id);
  }

  // Issues a link and returns its plain token. A negative ttl gives one that has already expired,
  // and a failure is recorded and gives an empty token.
  std::string link(std::int64_t userID, bool removePasskeys, bool removeTOTP,
                   std::chrono::system_clock::duration ttl = 1h) {
    auto t = store->Create(ctx(), userID, ttl, removePasskeys, removeTOTP);
    EXPECT_TRUE(t) << t.error().text();
    return t.value_or("");
  }

  // The callback writes through the transaction it is given, so the new passkey commits or rolls
  // back with the removals. Writing through the pool instead would keep the passkey even if the
  // redeem failed. Each call brings a new credential, so a repeated use is not refused for a
  // duplicate id.
  lib::Result<Redeemed> redeemWithPasskey(const std::string& token, std::int64_t userID) {
    auto key = passkey();
    return store->redeem(ctx(), invite::storedForm(token), userID,
                         [&](lib::pg::Tx& tx) { return users->AddCredential(tx, userID, key); });
  }
};

TEST_F(RecoveryStoreTest, StoresOnlyTheDigestAndValidates) {
  std::int64_t id = member(1, 0);
  std::string token = link(id, true, false);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto raw = pool->queryRow(ctx(), "SELECT 1 FROM recovery_links WHERE token = $1", {token});
  EXPECT_TRUE(lib::is(raw.error(), lib::pg::ErrNoRows)) << "the token itself is never stored";

  std::string expired = link(id, false, false, -1s);
  // The first token must still be valid after this: neither issuing further links for the same
  // member nor using one of them cancels it.
  std::string used = link(id, false, false);
  ASSERT_TRUE(redeemWithPasskey(used, id));
  struct Case {
    const char* name;
    std::string token;
    const lib::Sentinel* err;
  };
  const Case cases[] = {
      {"valid", token, nullptr},
      {"unknown", lib::crypto::hexEncode(lib::crypto::randomBytes(32)), &ErrNotFound},
      {"stored form presented", invite::storedForm(token), &ErrNotFound},
      {"empty", "", &ErrNotFound},
      {"expired", expired, &ErrExpired},
      {"used", used, &ErrConsumed},
  };
  for (const auto& c : cases) {
    auto got = store->Validate(ctx(), c.token);
    if (c.err == nullptr) {
      ASSERT_FALSE(got.error) << c.name << ": " << got.error->text();
      EXPECT_EQ(got.link.UserID, id);
      // These match the flags passed to link() for this token: passkeys yes, app no.
      EXPECT_TRUE(got.link.removePasskeys);
      EXPECT_FALSE(got.link.removeTotp);
    } else {
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_EQ(got.error->identity(), c.err) << c.name;
    }
  }
}

TEST_F(RecoveryStoreTest, UsingTheLinkRemovesWhatItNamesAndRevokesSessionsOnlyThen) {
  struct Case {
    const char* name;
    bool removePasskeys, removeTOTP;
    std::int64_t passkeysAfter, appsAfter, liveAfter;
  };
  // Each member starts with 2 passkeys, 1 app secret and 2 sessions, and redeeming adds 1 passkey.
  // With nothing removed that gives 3, 1 and 2. Removing passkeys drops the 2 old ones and leaves
  // only the new one, and removing either kind revokes both sessions.
  const Case cases[] = {
      {"nothing removed", false, false, 3, 1, 2},
      {"passkeys", true, false, 1, 1, 0},
      {"app", false, true, 3, 0, 0},
      {"both", true, true, 1, 0, 0},
  };
  for (const auto& c : cases) {
    std::int64_t id = member(2, 2);
    std::string token = link(id, c.removePasskeys, c.removeTOTP);
    EXPECT_EQ(passkeys(id), 2) << c.name << ": issuing changes nothing";
    EXPECT_EQ(liveSessions(id), 2) << c.name;
    auto r = redeemWithPasskey(token, id);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    // Counts only the old passkeys; the one enrolled in the same transaction must survive and not
    // be counted.
    EXPECT_EQ(r->passkeysRemoved, c.removePasskeys ? 2 : 0) << c.name;
    EXPECT_EQ(r->totpRemoved, c.removeTOTP) << c.name;
    EXPECT_EQ(r->sessionsRevoked, 2 - c.liveAfter) << c.name;
    EXPECT_EQ(passkeys(id), c.passkeysAfter) << c.name;
    EXPECT_EQ(apps(id), c.appsAfter) << c.name;
    EXPECT_EQ(liveSessions(id), c.liveAfter) << c.name;
    auto again = redeemWithPasskey(token, id);
    ASSERT_FALSE(again) << c.name;
    EXPECT_TRUE(lib::is(again.error(), ErrConsumed)) << c.name;
    EXPECT_EQ(passkeys(id), c.passkeysAfter) << c.name << ": a second use stores nothing";
  }
}

TEST_F(RecoveryStoreTest, AFailedEnrolmentOrAnotherMemberChangesNothing) {
  std::int64_t id = member(2, 1);
  std::int64_t other = member(1, 1);
  std::string token = link(id, true, true);

  // The token is good but belongs to another member. The answer is ErrConsumed, the same as for a
  // used link, and the link itself stays usable, as the end of the test shows.
  auto foreign = redeemWithPasskey(token, other);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(lib::is(foreign.error(), ErrConsumed));
  EXPECT_EQ(passkeys(other), 1);
  EXPECT_EQ(liveSessions(other), 1);

  // A credential id that is already stored fails the insert after the removals ran.
  auto taken = passkey();
  // Stored for the other member, so the insert below fails on the id even though this member does
  // not have it.
  ASSERT_TRUE(users->AddCredential(ctx(), other, taken));
  auto failed = store->redeem(ctx(), invite::storedForm(token), id,
                              [&](lib::pg::Tx& tx) { return users->AddCredential(tx, id, taken); });
  ASSERT_FALSE(failed);
  // The callback's own error has to reach the caller and not be reported as a used link.
  EXPECT_FALSE(lib::is(failed.error(), ErrConsumed)) << failed.error().text();
  // The counts are those from member(), so the removals were rolled back with the failed insert.
  EXPECT_EQ(passkeys(id), 2);
  EXPECT_EQ(apps(id), 1);
  EXPECT_EQ(liveSessions(id), 1);
  EXPECT_FALSE(store->Validate(ctx(), token).error) << "the link is still usable";
  EXPECT_TRUE(redeemWithPasskey(token, id));
}

TEST_F(RecoveryStoreTest, OfTwoParallelUsesOnlyOneSucceeds) {
  std::int64_t id = member(1, 0);
  std::string token = link(id, true, false);
  // More than two threads, to make overlapping uses likelier.
  constexpr int kUses = 6;
  std::atomic<int> ok{0}, consumed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUses; ++i) {
    threads.emplace_back([&] {
      auto r = redeemWithPasskey(token, id);
      if (r) {
        ++ok;
      } else if (lib::is(r.error(), ErrConsumed)) {
        // Other errors are counted nowhere, so the exact totals below fail if one occurs.
        ++consumed;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(consumed.load(), kUses - 1);
  EXPECT_EQ(passkeys(id), 1) << "exactly one new passkey, the old one removed";
}

// The fallbacks of value_or are chosen so that a database error fails the check: false where true
// is expected, and true where false is.
TEST_F(RecoveryStoreTest, AnOfferedSecretIsKeptOnlyWhileTheLinkIsUsable) {
  std::int64_t id = member(1, 0);
  std::string token = link(id, false, false);
  ASSERT_TRUE(store->offerTotpSecret(ctx(), token, "v1:first").value_or(false));
  // A second offer replaces the first, so only the latest secret is kept.
  ASSERT_TRUE(store->offerTotpSecret(ctx(), token, "v1:second").value_or(false));
  EXPECT_EQ(store->Validate(ctx(), token).link.totpSecret, "v1:second");
  ASSERT_TRUE(redeemWithPasskey(token, id));
  EXPECT_EQ(store->Validate(ctx(), token).link.totpSecret, "") << "cleared once used";
  EXPECT_FALSE(store->offerTotpSecret(ctx(), token, "v1:late").value_or(true));
  // An expired link refuses the offer just as a used one does.
  EXPECT_FALSE(store->offerTotpSecret(ctx(), link(id, false, false, -1s), "v1:x").value_or(true));
}

}  // namespace
}  // namespace auth::recovery
