/*
 * Tests of the invite store against a real database, with one test on a pool that cannot connect.
 * Create hands the plain token to the caller while the table row is keyed by storedForm(token), so
 * store calls here take the plain token and direct SQL takes the stored form. The exception is
 * enrol, which is given the stored form or, failing that, an address. SQL is also used to seed
 * rows that Create would not write and to read columns that the store does not return.
 */
#include "auth/internal/invite/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/crypto/crypto.hpp"
#include "support/db.hpp"

namespace auth::invite {
namespace {

using namespace std::chrono_literals;

// Called anew for each operation, so each gets its own ten seconds and a hanging database ends in
// an error.
lib::Context ctx() {
  return lib::Context::background().withTimeout(10s);
}

// Members are initialised in the order declared, so pool has to stay above store.
class InviteStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  StorePtr store = NewStore(pool);

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
  // the caller goes on with an empty token. The default of 168 hours is 7 days, and a negative ttl
  // makes an invite that has already expired.
  std::string create(std::chrono::system_clock::duration ttl = 168h) {
    auto token = store->Create(ctx(), "Invitee@Example.com", "Invitee", ttl);
    EXPECT_TRUE(token) << token.error().text();
    return token.value_or("");
  }
};

TEST_F(InviteStoreTest, CreateStoresOnlyTheDigestAndAWeek) {
  std::string token = create();
  // 64 hex digits stand for 32 bytes.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto row = pool->queryRow(ctx(),
                            "SELECT token, email, username, EXTRACT(EPOCH FROM expires_at - "
                            "created_at)::bigint, consumed_at IS NULL FROM registration_invites "
                            "WHERE token = $1",
                            {storedForm(token)});
  ASSERT_TRUE(row) << row.error().text();
  // The digest is taken over the 64 characters of the token text, not over the 32 bytes they
  // encode.
  EXPECT_EQ(row->text(0), "sha256:" + lib::crypto::hexEncode(lib::crypto::sha256(token)));
  EXPECT_EQ(row->text(1), "Invitee@Example.com") << "not normalised here";
  EXPECT_EQ(row->int64(3), 7 * 24 * 3600);
  EXPECT_TRUE(row->boolean(4));
  auto raw = pool->queryRow(ctx(), "SELECT 1 FROM registration_invites WHERE token = $1", {token});
  EXPECT_TRUE(lib::is(raw.error(), lib::pg::ErrNoRows)) << "the token itself is never stored";
}

TEST_F(InviteStoreTest, ValidateCases) {
  std::string valid = create();
  std::string expired = create(-1s);
  std::string consumedAndExpired = create(-1s);
  // Consuming works on an expired invite too, which gives a row that is both expired and consumed.
  ASSERT_TRUE(store->Consume(ctx(), consumedAndExpired));
  // A row whose token column holds the plain value without the "sha256:" prefix. Validate must
  // still find it, so its lookup has to cover both forms.
  std::string legacy = lib::crypto::hexEncode(lib::crypto::randomBytes(32));
  testsupport::mustExec(*pool,
                        "INSERT INTO registration_invites (token, email, username, created_at, "
                        "expires_at) VALUES ($1, 'old@example.com', 'oldie', now(), now() + "
                        "interval '1 day')",
                        {legacy});
  std::string upper = valid;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // filled tells whether the invite comes back next to the error: expired and consumed invites are
  // returned with their data, unknown ones are empty.
  struct Case {
    const char* name;
    std::string token;
    const lib::Sentinel* err;
    bool filled;
  };
  // Matching is exact. Upper-casing a token or dropping its first character makes it unknown, and
  // the value of the token column is not itself accepted as a token.
  const Case cases[] = {
      {"valid", valid, nullptr, true},
      {"legacy raw token row", legacy, nullptr, true},
      {"unknown", lib::crypto::hexEncode(lib::crypto::randomBytes(32)), &ErrNotFound, false},
      {"upper-case hex", upper, &ErrNotFound, false},
      {"stored form presented", storedForm(valid), &ErrNotFound, false},
      {"short", valid.substr(1), &ErrNotFound, false},
      {"empty", "", &ErrNotFound, false},
      {"expired", expired, &ErrExpired, true},
      {"consumed beats expired", consumedAndExpired, &ErrConsumed, true},
  };
  for (const auto& c : cases) {
    auto got = store->Validate(ctx(), c.token);
    if (c.err == nullptr) {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error->text();
    } else {
      // Has to be an ASSERT, since the next line dereferences the error.
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_EQ(got.error->identity(), c.err) << c.name << ": " << got.error->text();
    }
    EXPECT_EQ(!got.invite.Email.empty(), c.filled) << c.name;
  }
  EXPECT_EQ(store->Validate(ctx(), legacy).invite.Username, "oldie");
}

TEST_F(InviteStoreTest, ConsumeOnceKeepsTheFirstTime) {
  std::string token = create();
  ASSERT_TRUE(store->Consume(ctx(), token));
  auto first = pool->queryRow(
      ctx(), "SELECT consumed_at FROM registration_invites WHERE token = $1", {storedForm(token)});
  ASSERT_TRUE(first);
  // Long enough for a second write of the time to show up as a different timestamp text.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(store->Consume(ctx(), token));
  auto second = pool->queryRow(
      ctx(), "SELECT consumed_at FROM registration_invites WHERE token = $1", {storedForm(token)});
  EXPECT_EQ(first->text(0), second->text(0));
  EXPECT_TRUE(lib::is(*store->Validate(ctx(), token).error, ErrConsumed));
  // Consume reports success for unknown and malformed tokens as well, so a caller cannot learn
  // from it whether a row was changed.
  EXPECT_TRUE(store->Consume(ctx(), lib::crypto::hexEncode(lib::crypto::randomBytes(32))));
  EXPECT_TRUE(store->Consume(ctx(), "not-a-token"));
}

// The roles an invite gives travel with it to the listing and to the enrolment that holds it; a
// role removed meanwhile is gone from both, and a name that is no role writes nothing at all.
TEST_F(InviteStoreTest, RolesTravelWithTheInvite) {
  // Role names and addresses carry the tag so that they do not collide with rows from other tests
  // or runs.
  std::string tag = testsupport::uniqueSuffix();
  std::string mods = "mods-" + tag, beta = "beta-" + tag, gone = "gone-" + tag;
  for (const auto& r : {mods, beta, gone}) {
    testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ($1)", {r});
  }
  std::string email = "roles" + tag + "@example.com";
  // mods is given twice and the names are out of order. The expected lists below hold beta and
  // mods once each, so duplicates collapse and the result is sorted.
  auto token = store->Create(ctx(), email, "Invitee", 1h, {mods, gone, beta, mods});
  ASSERT_TRUE(token) << token.error().text();
  testsupport::mustExec(*pool, "DELETE FROM roles WHERE name = $1", {gone});

  auto listed = store->list(ctx(), true);
  ASSERT_TRUE(listed) << listed.error().text();
  // The listing may hold invites of other tests, so this one is picked out by its address.
  auto mine = std::find_if(listed->begin(), listed->end(),
                           [&](const Listed& l) { return l.invite.Email == email; });
  ASSERT_NE(mine, listed->end());
  EXPECT_EQ(mine->Roles, (std::vector<std::string>{beta, mods}));

  // By its stored form, and by address for an enrolment begun before that was kept.
  for (std::string stored : {storedForm(*token), std::string()}) {
    // Starts empty on each pass, so the checks below fail if enrol succeeds without running the
    // callback.
    Held seen;
    auto st = store->enrol(ctx(), stored, email, [&](lib::pg::Tx&, const Held& h) -> lib::Status {
      seen = h;
      return {};
    });
    ASSERT_TRUE(st) << st.error().text();
    // Also holds for the lookup by address: the callback gets the stored form even though the
    // caller passed none.
    EXPECT_EQ(seen.Token, storedForm(*token));
    EXPECT_EQ(seen.Roles, (std::vector<std::string>{beta, mods}));
  }

  std::string other = "nosuch" + tag + "@example.com";
  // The unknown name stands between two real ones, so a store that wrote roles one by one without
  // undoing them would leave a row behind.
  auto refused = store->Create(ctx(), other, "Invitee", 1h, {mods, "nosuch-" + tag, beta});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(lib::is(refused.error(), ErrUnknownRole)) << refused.error().text();
  EXPECT_EQ(refused.error().text(), "role \"nosuch-" + tag + "\": no such role");
  auto written =
      pool->queryRow(ctx(), "SELECT count(*) FROM registration_invites WHERE email = $1", {other});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->int64(0), 0);
}

// Creating the pool succeeds although nothing can be reached; the failure shows at the first
// query. Validate then answers ErrNotFound, the same as for an unknown token, while Consume and
// Create return errors that name the failed step. Comparing rfind(prefix, 0) with 0 tests for a
// prefix.
TEST(InviteStoreErrors, DatabaseFailures) {
  auto dead = lib::pg::Pool::create("postgres://nobody@127.0.0.1:1/none?sslmode=disable").value();
  Store s(dead);
  std::string token(64, 'a');
  EXPECT_TRUE(lib::is(*s.Validate(ctx(), token).error, ErrNotFound));
  EXPECT_EQ(s.Consume(ctx(), token).error().text().rfind("consume invite: ", 0), 0u);
  EXPECT_EQ(s.Create(ctx(), "a@b", "abc", 1h).error().text().rfind("insert invite: ", 0), 0u);
}

}  // namespace
}  // namespace auth::invite
