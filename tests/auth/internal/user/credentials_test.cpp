/*
 * Runs the credential half of the user store against a real database and checks what WebAuthnUser
 * hands to a relying party. Each test makes its own accounts and credential ids from unique
 * suffixes, so rows left by other tests do not disturb its counts. Credentials are written and
 * read through the store, while raw queries on the same pool look at columns the store's results
 * do not show, such as NULLs and the last use.
 */
#include <gtest/gtest.h>

#include "auth/internal/user/store.hpp"
#include "auth/internal/user/webauthn.hpp"
#include "support/db.hpp"

namespace auth::user {
namespace {

using namespace std::chrono_literals;

lib::Context ctx() {
  // The 10 seconds start afresh at each call, so the steps of a long test do not share one
  // deadline.
  return lib::Context::background().withTimeout(10s);
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in the order declared, and the store is built from the pool, so the
  // pool must stay first.
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  StorePtr store = NewStore(pool);

  User newUser() {
    std::string tag = testsupport::uniqueSuffix();
    // The username is cut to 2 + 10 = 12 characters to keep within the 20 allowed, so uniqueness
    // rests on the first ten characters of the suffix.
    return store->Create(ctx(), "cr" + tag + "@example.com", "cr" + tag.substr(0, 10)).value();
  }

  static lib::webauthn::Credential credential(std::string id) {
    lib::webauthn::Credential c;
    c.id = std::move(id);
    c.publicKey = std::string("\xa5\x01\x02\x03\x26", 5);
    c.attestationType = "none";
    c.attestationFormat = "none";
    return c;
  }
};

TEST_F(CredentialStoreTest, RoundTripsEveryStoredMember) {
  User u = newUser();
  auto empty = store->ListCredentials(ctx(), u.ID);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(store->CountCredentials(ctx(), u.ID).value(), 0);

  // The id ends in a NUL and a byte that is not valid UTF-8, so it must travel as bytes, not text.
  // The explicit length 2 keeps the NUL, where a plain literal would end.
  auto full = credential(testsupport::uniqueSuffix() + std::string("\0\xff", 2));
  full.attestationType = "self";
  full.attestationFormat = "packed";
  // The quote and the comma have a meaning in PostgreSQL's array syntax and come back intact only
  // if they are escaped.
  full.transports = {"usb", "hybrid", "we\"ird,one"};
  full.aaguid = std::string(16, '\0');  // all zero, but present
  // The largest 32-bit unsigned value, 2^32 - 1, does not fit a signed 32-bit integer.
  full.signCount = 4294967295u;
  full.flags.backupEligible = true;
  full.flags.backupState = true;
  auto bare = credential(testsupport::uniqueSuffix());  // no transports, no AAGUID
  ASSERT_TRUE(store->AddCredential(ctx(), u.ID, full));
  ASSERT_TRUE(store->AddCredential(ctx(), u.ID, bare));

  auto listed = store->ListCredentials(ctx(), u.ID);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& c : *listed) {
    // Rows are matched by id, so the test does not depend on the order of the list.
    const auto& want = c.id == full.id ? full : bare;
    EXPECT_EQ(c.publicKey, want.publicKey);
    EXPECT_EQ(c.attestationType, want.attestationType);
    EXPECT_EQ(c.attestationFormat, want.attestationFormat);
    EXPECT_EQ(c.transports, want.transports);
    EXPECT_EQ(c.aaguid, want.aaguid);
    EXPECT_EQ(c.signCount, want.signCount);
    EXPECT_EQ(c.flags.backupEligible, want.flags.backupEligible);
    EXPECT_EQ(c.flags.backupState, want.flags.backupState);
  }
  auto nulls = pool->queryRow(ctx(),
                              "SELECT aaguid IS NULL, transports FROM webauthn_credentials "
                              "WHERE id = $1",
                              {lib::pg::Param::bytes(bare.id)});
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->boolean(0)) << "an empty AAGUID is stored as NULL";
  EXPECT_EQ(nulls->text(1), "{}") << "no transports is an empty array, not NULL";
  EXPECT_EQ(store->CountCredentials(ctx(), u.ID).value(), 2);

  // A different account is used on purpose: the id alone must collide, not the pair of account and
  // id.
  auto again = store->AddCredential(ctx(), newUser().ID, bare);
  ASSERT_FALSE(again) << "a credential id belongs to one account";
  EXPECT_TRUE(again.error().text().starts_with("insert credential: "));
}

TEST_F(CredentialStoreTest, UpdateWritesCountAndBackupStateForTheOwnerOnly) {
  User owner = newUser(), other = newUser();
  auto c = credential(testsupport::uniqueSuffix());
  c.signCount = 5;
  ASSERT_TRUE(store->AddCredential(ctx(), owner.ID, c));
  c.signCount = 9;
  c.flags.backupState = true;
  c.attestationFormat = "changed";  // not written back
  ASSERT_TRUE(store->UpdateCredential(ctx(), other.ID, c)) << "no match is not an error";
  // The count is still 5, not 9, because the update under the other account's id touched no row.
  EXPECT_EQ(store->ListCredentials(ctx(), owner.ID)->at(0).signCount, 5u);
  ASSERT_TRUE(store->UpdateCredential(ctx(), owner.ID, c));
  auto got = store->ListCredentials(ctx(), owner.ID)->at(0);
  EXPECT_EQ(got.signCount, 9u);
  EXPECT_TRUE(got.flags.backupState);
  EXPECT_EQ(got.attestationFormat, "none");
  auto used = pool->queryRow(ctx(),
                             "SELECT last_used_at IS NOT NULL FROM webauthn_credentials "
                             "WHERE id = $1",
                             {lib::pg::Param::bytes(c.id)});
  EXPECT_TRUE(used->boolean(0));
}

TEST_F(CredentialStoreTest, OwnerByCredentialId) {
  User ann = newUser(), bob = newUser();
  // Ids that differ only in a byte PostgreSQL text would choke on.
  auto a = credential(testsupport::uniqueSuffix() + std::string("\0a", 2));
  // Both ids are equal up to and including the NUL and differ in the byte after it, so a lookup
  // that stopped at the NUL would confuse the owners.
  auto b = credential(a.id.substr(0, a.id.size() - 1) + "b");
  ASSERT_TRUE(store->AddCredential(ctx(), ann.ID, a));
  ASSERT_TRUE(store->AddCredential(ctx(), bob.ID, b));
  EXPECT_EQ(store->credentialOwner(ctx(), a.id).value(), ann.ID);
  EXPECT_EQ(store->credentialOwner(ctx(), b.id).value(), bob.ID);
  // Without its last byte the id is a prefix of both stored ids and must match neither.
  auto unknown = store->credentialOwner(ctx(), a.id.substr(0, a.id.size() - 1));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(lib::is(unknown.error(), ErrNotFound)) << unknown.error().text();
}

TEST_F(CredentialStoreTest, RelyingPartySeesHandleEmailAndName) {
  User u = newUser();
  WebAuthnUser wu{u, {credential("x")}};
  EXPECT_EQ(wu.WebAuthnID(), u.WebAuthnHandle);
  EXPECT_EQ(wu.WebAuthnName(), u.Email);
  EXPECT_EQ(wu.WebAuthnDisplayName(), u.Username);
  auto rp = wu.forRelyingParty();
  EXPECT_EQ(rp.id, u.WebAuthnHandle);
  EXPECT_EQ(rp.credentials.size(), 1u);
}

}  // namespace
}  // namespace auth::user
