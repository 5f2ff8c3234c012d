/*
 * Tests the store of TOTP secrets against a test database. A secret is encrypted under the store's
 * key, bound to its user and saved as "v1:" plus Base64; marking it verified is a separate step,
 * and the last accepted time step is kept beside it so that a code cannot be used twice. Each test
 * draws a random key and inserts its own users, since a secret's row must belong to an existing
 * user. States that the store does not write itself are made by changing rows with SQL.
 */
#include "auth/internal/totp/store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "lib/crypto/crypto.hpp"
#include "lib/otp/otp.hpp"
#include "support/db.hpp"

namespace auth::totp {
namespace {

using namespace std::chrono_literals;

// Makes a new context at each call, so the ten seconds apply to one operation and not to the whole
// test.
lib::Context ctx() {
  return lib::Context::background().withTimeout(10s);
}

class TotpStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  // Has to be declared before store: members are initialised in the order of declaration, and
  // NewStore is given this key.
  std::string key = lib::crypto::randomBytes(kKeySize);
  StorePtr store = NewStore(pool, key);

  std::int64_t newUser() {
    // The suffix keeps repeated runs from colliding, as the email and both name columns are built
    // from this one string.
    const std::string name = "totp" + testsupport::uniqueSuffix();
    auto row = pool->queryRow(
        ctx(),
        "INSERT INTO users (email, username, username_ci, webauthn_handle)"
        " VALUES ($1, $2, $2, $3) RETURNING id",
        {name + "@example.com", name, lib::pg::Param::bytes(lib::crypto::randomBytes(32))});
    EXPECT_TRUE(row) << row.error().text();
    return row ? row->int64(0) : 0;
  }

  std::string storedValue(std::int64_t userID) {
    auto row =
        pool->queryRow(ctx(), "SELECT secret FROM totp_secrets WHERE user_id = $1", {userID});
    EXPECT_TRUE(row) << row.error().text();
    return row ? row->text(0) : "";
  }

  // ASSERT_TRUE works only in a function returning void and leaves just this helper; the calling
  // test goes on with the failure recorded. The two helpers above return values, so they use
  // EXPECT_TRUE and a fallback.
  void mustCreate(std::int64_t userID, const std::string& secret) {
    auto r = store->CreateOrUpdate(ctx(), userID, secret);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(TotpStoreTest, SecretIsEncryptedAtRestAndReadBack) {
  const std::int64_t user = newUser();
  const std::string secret = lib::otp::generateSecret();
  mustCreate(user, secret);

  const std::string stored = storedValue(user);
  ASSERT_TRUE(stored.starts_with("v1:")) << stored;
  EXPECT_EQ(stored.find(secret), std::string::npos);
  // Skips the three characters of "v1:".
  auto sealed = lib::crypto::base64Decode(stored.substr(3));
  ASSERT_TRUE(sealed) << "standard Base64 after the prefix";
  EXPECT_EQ(sealed->size(), 12 + secret.size() + 16) << "nonce, ciphertext, tag";
  // Opened with the bare cipher and not through the store, which pins the stored format. If the
  // layout or the associated data changed, a round trip through the store would still pass, but
  // rows already saved could no longer be read.
  auto opened = lib::crypto::aesGcmOpen(key, *sealed, std::to_string(user));
  ASSERT_TRUE(opened) << "the user id's decimal text is the associated data";
  EXPECT_EQ(*opened, secret);

  auto got = store->GetSecret(ctx(), user);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, secret);
  auto verified = store->HasVerified(ctx(), user);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_FALSE(*verified);

  // A fresh nonce each time: the same secret never gives the same column value.
  mustCreate(user, secret);
  EXPECT_NE(storedValue(user), stored);
}

TEST_F(TotpStoreTest, UpsertReplacesAndUnverifies) {
  const std::int64_t user = newUser();
  const std::string first = lib::otp::generateSecret();
  const std::string second = lib::otp::generateSecret();
  mustCreate(user, first);
  ASSERT_TRUE(store->MarkVerified(ctx(), user));
  // A high step, accepted under the first secret, so that the much lower one at the end of the
  // test shows whether it was forgotten.
  auto accepted = store->acceptStep(ctx(), user, 1000);
  ASSERT_TRUE(accepted && *accepted);
  // Moves the row a day back. Without this it would be only moments old, and the check on
  // created_at would pass even if the upsert left the column alone.
  testsupport::mustExec(*pool,
                        "UPDATE totp_secrets SET created_at = now() - interval '1 day'"
                        " WHERE user_id = $1",
                        {user});
  auto verified = store->HasVerified(ctx(), user);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);

  mustCreate(user, second);
  auto got = store->GetSecret(ctx(), user);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
  verified = store->HasVerified(ctx(), user);
  ASSERT_TRUE(verified);
  EXPECT_FALSE(*verified);
  auto row = pool->queryRow(ctx(),
                            "SELECT created_at > now() - interval '1 hour', last_used_step IS NULL"
                            " FROM totp_secrets WHERE user_id = $1",
                            {user});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_TRUE(row->boolean(0)) << "created_at set to now";
  EXPECT_TRUE(row->boolean(1)) << "accepted step forgotten with the old secret";
  // 10 is below the 1000 accepted before, so it would be refused if last_used_step had survived
  // the new secret.
  accepted = store->acceptStep(ctx(), user, 10);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted) << "an earlier step is fine under a new secret";
}

TEST_F(TotpStoreTest, UserWithoutRow) {
  const std::int64_t user = newUser();
  auto secret = store->GetSecret(ctx(), user);
  ASSERT_FALSE(secret);
  // The added prefix must not hide the cause: callers have to be able to recognise a user without
  // a secret by ErrNoRows.
  EXPECT_TRUE(lib::is(secret.error(), lib::pg::ErrNoRows));
  EXPECT_TRUE(secret.error().text().starts_with("get totp secret: ")) << secret.error().text();

  auto verified = store->HasVerified(ctx(), user);
  ASSERT_FALSE(verified) << "no row is an error, not false";
  EXPECT_TRUE(lib::is(verified.error(), lib::pg::ErrNoRows));
  EXPECT_TRUE(verified.error().text().starts_with("check totp verified: "));

  // Unlike the reads, the two updates do not treat a missing row as an error: MarkVerified
  // succeeds without effect, and acceptStep answers false, the same as for a replayed step.
  auto marked = store->MarkVerified(ctx(), user);
  EXPECT_TRUE(marked) << marked.error().text();
  auto accepted = store->acceptStep(ctx(), user, 5);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_FALSE(*accepted);
  auto count =
      pool->queryRow(ctx(), "SELECT count(*) FROM totp_secrets WHERE user_id = $1", {user});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->int64(0), 0) << "nothing created";
}

TEST_F(TotpStoreTest, StatementFailureIsWrapped) {
  // No such user: the foreign key refuses the row.
  auto r = store->CreateOrUpdate(ctx(), -1, lib::otp::generateSecret());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("upsert totp secret: ")) << r.error().text();
  // 23503 is PostgreSQL's code for a foreign key violation; it has to stay readable through the
  // wrapping.
  EXPECT_EQ(lib::sqlstateOf(r.error()), "23503");
}

TEST_F(TotpStoreTest, ValueDecryptsOnlyForItsUserAndKey) {
  const std::int64_t owner = newUser();
  const std::int64_t other = newUser();
  const std::string secret = lib::otp::generateSecret();
  mustCreate(owner, secret);
  mustCreate(other, lib::otp::generateSecret());
  // The copied value is intact and the key is right, but it was sealed with the owner's id as
  // associated data, so opening it for another user fails.
  testsupport::mustExec(*pool, "UPDATE totp_secrets SET secret = $1 WHERE user_id = $2",
                        {storedValue(owner), other});

  auto otherKey = NewStore(pool, lib::crypto::randomBytes(kKeySize));
  auto tampered = newUser();
  mustCreate(tampered, secret);
  std::string value = storedValue(tampered);
  // Index 10 is the eighth Base64 character after the prefix and falls inside the 12-byte nonce.
  // Swapping in another letter of the alphabet keeps the Base64 valid, so it is the authentication
  // tag that fails and not the decoding.
  value[10] = value[10] == 'A' ? 'B' : 'A';
  testsupport::mustExec(*pool, "UPDATE totp_secrets SET secret = $1 WHERE user_id = $2",
                        {value, tampered});
  auto garbled = newUser();
  mustCreate(garbled, secret);
  testsupport::mustExec(
      *pool, "UPDATE totp_secrets SET secret = 'v1:not base64!' WHERE user_id = $1", {garbled});

  const std::vector<std::pair<std::string, lib::Result<std::string>>> cases = {
      {"copied to another user", store->GetSecret(ctx(), other)},
      {"another key", otherKey->GetSecret(ctx(), owner)},
      {"tampered", store->GetSecret(ctx(), tampered)},
      {"not base64", store->GetSecret(ctx(), garbled)},
  };
  for (const auto& [name, got] : cases) {
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().text().starts_with("get totp secret: decrypt: "))
        << name << ": " << got.error().text();
    // Error text tends to end up in logs, so it must not carry the secret.
    EXPECT_EQ(got.error().text().find(secret), std::string::npos) << name;
    // A caller that asks for ErrNoRows would otherwise take an unreadable secret for a user who
    // has none.
    EXPECT_FALSE(lib::is(got.error(), lib::pg::ErrNoRows)) << name;
  }
  // The untouched row still opens, so the failures above come from the changed values and the
  // other key.
  auto mine = store->GetSecret(ctx(), owner);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, secret);
}

TEST_F(TotpStoreTest, LegacyPlainRowReadsUnchanged) {
  const std::int64_t user = newUser();
  // Inserted with SQL because CreateOrUpdate writes the encrypted form. The value has no "v1:"
  // prefix and is returned without decryption; a Base32 secret contains no colon, so the two forms
  // cannot be confused.
  testsupport::mustExec(
      *pool, "INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, $2, true)",
      {user, "JBSWY3DPEHPK3PXP"});
  auto got = store->GetSecret(ctx(), user);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "JBSWY3DPEHPK3PXP");
  auto verified = store->HasVerified(ctx(), user);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
}

TEST_F(TotpStoreTest, AcceptStepRefusesReplays) {
  const std::int64_t user = newUser();
  mustCreate(user, lib::otp::generateSecret());
  // A step passes only if it is greater than the last one accepted: after 100, both 100 and 99 are
  // refused and 101 passes. Steps may be skipped, as the jump to 200 shows. The entries depend on
  // each other, so their order matters.
  const std::vector<std::pair<std::int64_t, bool>> sequence = {
      {100, true}, {100, false}, {99, false}, {101, true}, {101, false}, {50, false}, {200, true},
  };
  for (const auto& [step, want] : sequence) {
    auto got = store->acceptStep(ctx(), user, step);
    // Two layers: the result itself fails only on a store error, while a refused step is a
    // successful call whose value is false.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want) << "step " << step;
  }
  auto row =
      pool->queryRow(ctx(), "SELECT last_used_step FROM totp_secrets WHERE user_id = $1", {user});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->int64(0), 200);
}

}  // namespace
}  // namespace auth::totp
