/*
 * Runs the user store against a real database: creating and finding accounts, status, roles,
 * activation and the removal of a role. Each fixture draws a unique tag that goes into emails,
 * usernames and role names, so tests can share one database. Most checks go through the store,
 * with raw SQL for columns it does not return and for adding roles. Two tests run activation
 * inside a transaction of their own, one of them on a second thread to overlap with a removal. The
 * last tests use an unreachable pool, and no database at all for the status texts.
 */
#include "auth/internal/user/store.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "support/db.hpp"

namespace auth::user {
namespace {

using namespace std::chrono_literals;

lib::Context ctx() {
  return lib::Context::background().withTimeout(10s);
}

class UserStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  StorePtr store = NewStore(pool);
  // Lower-case expectations such as email("case") append the tag unchanged, so it must hold no
  // upper-case letters.
  std::string tag = testsupport::uniqueSuffix();

  std::string email(std::string_view local) { return std::string(local) + tag + "@example.com"; }
  // Eight characters of the tag leave room for a base of up to 12 within the 20 a username may
  // have.
  std::string name(std::string_view base) { return std::string(base) + tag.substr(0, 8); }

  // A pending account with one passkey.
  User withPasskey(std::string_view local) {
    auto u = store->Create(ctx(), email(local), name(local));
    EXPECT_TRUE(u) << u.error().text();
    // The random id keeps passkeys of different accounts apart, as a credential id can belong to
    // one account only.
    lib::webauthn::Credential key{.id = lib::crypto::randomBytes(16), .publicKey = "k"};
    EXPECT_TRUE(store->AddCredential(ctx(), u->ID, key));
    // On failure the caller gets a blank User, and the expectation above has already marked the
    // test as failed.
    return u.value_or(User{});
  }

  std::vector<std::string> rolesOf(std::int64_t id) {
    auto held = store->Roles(ctx(), id);
    // The result has two layers: a failed query, and an absent list for an account with no roles.
    // Both become an empty vector here, so a test that must tell them apart calls Roles itself.
    return held && *held ? **held : std::vector<std::string>{};
  }
};

TEST_F(UserStoreTest, CreateAndFindByEveryKey) {
  auto u = store->Create(ctx(), "  Mixed" + email("Case") + " ", name("Alice"));
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_GT(u->ID, 0);
  // "  MixedCase" plus the tag and domain is stored trimmed and in lower case, while the username
  // below keeps its capitals.
  EXPECT_EQ(u->Email, "mixed" + email("case"));
  EXPECT_EQ(u->Username, name("Alice")) << "case kept";
  EXPECT_EQ(u->Status, auth::MemberStatus::Pending);
  EXPECT_EQ(u->WebAuthnHandle.size(), 32u);

  auto byID = store->Get(ctx(), u->ID);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->Email, u->Email);
  auto byEmail = store->GetByEmail(ctx(), " MIXED" + email("CASE"));
  ASSERT_TRUE(byEmail) << "lookup normalises too";
  EXPECT_EQ(byEmail->ID, u->ID);
  auto byHandle = store->GetByHandle(ctx(), u->WebAuthnHandle);
  ASSERT_TRUE(byHandle);
  EXPECT_EQ(byHandle->ID, u->ID);

  auto ci = pool->queryRow(ctx(), "SELECT username, username_ci FROM users WHERE id = $1", {u->ID});
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->text(0), name("Alice"));
  // The second column holds the lower-case form, which lets names clash whatever their case while
  // the first keeps the spelling to show.
  EXPECT_EQ(ci->text(1), name("alice"));

  EXPECT_TRUE(lib::is(store->Get(ctx(), -1).error(), ErrNotFound));
  EXPECT_TRUE(lib::is(store->GetByEmail(ctx(), email("nobody")).error(), ErrNotFound));
  EXPECT_TRUE(lib::is(store->GetByHandle(ctx(), std::string(32, '\0')).error(), ErrNotFound));
}

TEST_F(UserStoreTest, DuplicatesConflictIgnoringCaseAndBlanks) {
  ASSERT_TRUE(store->Create(ctx(), email("dup"), name("bob")));
  // A fresh username is paired with the taken email, and below a fresh email with the taken name,
  // so each conflict has a single cause.
  auto sameEmail = store->Create(ctx(), " " + email("DUP"), name("other"));
  ASSERT_FALSE(sameEmail);
  EXPECT_TRUE(lib::is(sameEmail.error(), ErrConflict));
  auto sameName = store->Create(ctx(), email("fresh"), name("BOB"));
  ASSERT_FALSE(sameName);
  EXPECT_TRUE(lib::is(sameName.error(), ErrConflict));
}

TEST_F(UserStoreTest, StatusLastLoginAndRoles) {
  auto u = store->Create(ctx(), email("roles"), name("carol"));
  ASSERT_TRUE(u);
  auto none = store->Roles(ctx(), u->ID);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "no roles is an absent list";

  // The role may already exist from another run, so a clash is ignored.
  testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ('admin') ON CONFLICT DO NOTHING");
  ASSERT_TRUE(store->AssignRole(ctx(), u->ID, "player"));
  ASSERT_TRUE(store->AssignRole(ctx(), u->ID, "player")) << "twice is a no-op";
  ASSERT_TRUE(store->AssignRole(ctx(), u->ID, "admin"));
  // An unknown role is reported as success but grants nothing, as the list below shows.
  ASSERT_TRUE(store->AssignRole(ctx(), u->ID, "no-such-role"));
  auto roles = store->Roles(ctx(), u->ID);
  ASSERT_TRUE(roles);
  ASSERT_TRUE(roles->has_value());
  // The order is by name, not by assignment: "player" was given first.
  EXPECT_EQ(**roles, (std::vector<std::string>{"admin", "player"}));

  ASSERT_TRUE(store->SetStatus(ctx(), u->ID, auth::MemberStatus::Active));
  EXPECT_EQ(store->Get(ctx(), u->ID)->Status, auth::MemberStatus::Active);
  ASSERT_TRUE(store->UpdateLastLogin(ctx(), u->ID));
  auto last =
      pool->queryRow(ctx(), "SELECT last_login_at IS NOT NULL FROM users WHERE id = $1", {u->ID});
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->boolean(0));
  EXPECT_TRUE(store->SetStatus(ctx(), -5, auth::MemberStatus::Active))
      << "missing rows are not errors";
  EXPECT_TRUE(store->UpdateLastLogin(ctx(), -5));
}

// Activation grants the roles it is given once the account has its factors, and only then; a
// suspended account gets none, and a name that is no role is passed over.
TEST_F(UserStoreTest, ActivationGrantsRolesWhenTheAccountBecomesActive) {
  const std::string mods = "mods-" + tag;
  testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ($1)", {mods});
  // Runs one activation in its own transaction and returns the number of enrolled factors it
  // reports. An error is passed on as the transaction's status and leaves the result at -1, which
  // no expectation below matches.
  auto activate = [&](std::int64_t id, std::int64_t threshold) {
    std::int64_t enrolled = -1;
    auto st = pool->transaction(ctx(), [&](lib::pg::Tx& tx) -> lib::Status {
      auto n = store->activateIfReady(tx, id, threshold, {"player", mods, "nosuch-" + tag});
      if (!n) return lib::fail(n.error());
      enrolled = *n;
      return {};
    });
    EXPECT_TRUE(st) << st.error().text();
    return enrolled;
  };

  auto ann = withPasskey("ann");
  // One passkey against a threshold of 2: the count 1 is reported, but the account stays pending
  // and gets no roles. With the threshold at 1 the same passkey is enough.
  EXPECT_EQ(activate(ann.ID, 2), 1);
  EXPECT_EQ(store->Get(ctx(), ann.ID)->Status, auth::MemberStatus::Pending);
  EXPECT_EQ(rolesOf(ann.ID), std::vector<std::string>{}) << "not before the threshold";
  EXPECT_EQ(activate(ann.ID, 1), 1);
  EXPECT_EQ(store->Get(ctx(), ann.ID)->Status, auth::MemberStatus::Active);
  EXPECT_EQ(rolesOf(ann.ID), (std::vector<std::string>{mods, "player"}));

  auto bob = withPasskey("bob");
  ASSERT_TRUE(store->suspend(ctx(), bob.ID));
  // The factor is still counted for a suspended account, so the return value alone does not tell
  // whether it was activated.
  EXPECT_EQ(activate(bob.ID, 1), 1);
  EXPECT_EQ(store->Get(ctx(), bob.ID)->Status, auth::MemberStatus::Suspended);
  EXPECT_EQ(rolesOf(bob.ID), std::vector<std::string>{});
}

// A removal that starts while an activation's grant is uncommitted waits for it and then counts
// the new holder: it neither deletes the role from under the activation nor takes the fresh
// grant away unnoticed.
TEST_F(UserStoreTest, RoleRemovalWaitsForAGrantInFlight) {
  const std::string mods = "mods-" + tag;
  testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ($1)", {mods});
  auto ann = withPasskey("ann");
  std::promise<void> granted;
  // The thread uses locals of this test by reference, so it must be joined before they go out of
  // scope.
  std::thread activation([&] {
    auto st = pool->transaction(ctx(), [&](lib::pg::Tx& tx) -> lib::Status {
      auto n = store->activateIfReady(tx, ann.ID, 1, {mods});
      // Signalled whether or not the grant succeeded, so a failed activation does not leave the
      // main thread waiting.
      granted.set_value();
      // The transaction commits after this function returns, so the pause keeps the grant
      // uncommitted while the removal starts.
      std::this_thread::sleep_for(300ms);  // the removal begins meanwhile
      return n ? lib::Status{} : lib::fail(n.error());
    });
    EXPECT_TRUE(st) << st.error().text();
  });
  // Without this wait the removal could come before the grant, find no holder and delete the role.
  granted.get_future().wait();
  // Without force, a role that has holders is kept and they are reported instead, so the callback
  // must not run.
  auto removal = store->removeRole(ctx(), mods, /*force=*/false,
                                   [](lib::pg::Tx&, const RoleRemoval&) -> lib::Status {
                                     ADD_FAILURE() << "nothing is removed";
                                     return {};
                                   });
  activation.join();
  ASSERT_TRUE(removal) << removal.error().text();
  EXPECT_FALSE(removal->removed);
  EXPECT_EQ(removal->holders, std::vector<std::int64_t>{ann.ID});
  EXPECT_EQ(rolesOf(ann.ID), std::vector<std::string>{mods});
}

TEST_F(UserStoreTest, DatabaseFailuresAreWrapped) {
  // The pool is created without an error although the server cannot be reached; the failure shows
  // at the first query, which is where the wrapping is tested.
  auto dead = lib::pg::Pool::create("postgres://nobody@127.0.0.1:1/none?sslmode=disable").value();
  Store s(dead);
  // A search with rfind from position 0 can match at the start only, so a result of 0 means the
  // text begins with the prefix. The rest depends on the driver and is not compared.
  EXPECT_EQ(s.Create(ctx(), "a@b", "abc").error().text().rfind("insert user: ", 0), 0u);
  EXPECT_EQ(s.Get(ctx(), 1).error().text().rfind("get user: ", 0), 0u);
  EXPECT_EQ(s.GetByEmail(ctx(), "a@b").error().text().rfind("get user by email: ", 0), 0u);
  EXPECT_EQ(s.GetByHandle(ctx(), "x").error().text().rfind("get user by handle: ", 0), 0u);
  EXPECT_EQ(
      s.SetStatus(ctx(), 1, auth::MemberStatus::Active).error().text().rfind("set status: ", 0),
      0u);
  EXPECT_EQ(s.UpdateLastLogin(ctx(), 1).error().text().rfind("update last_login: ", 0), 0u);
  EXPECT_EQ(s.Roles(ctx(), 1).error().text().rfind("list roles: ", 0), 0u);
  EXPECT_EQ(s.AssignRole(ctx(), 1, "player").error().text().rfind("assign role: ", 0), 0u);
}

// The texts stored and shown stay the ones the database has always held; anything else in the
// column reads as pending, neither let in nor taken for suspended, as it always has.
TEST(MemberStatusText, RoundTripsAndReadsStrangersAsPending) {
  for (auto s : {MemberStatus::Pending, MemberStatus::Active, MemberStatus::Suspended})
    EXPECT_EQ(parseMemberStatus(statusText(s)), s) << statusText(s);
  EXPECT_EQ(statusText(MemberStatus::Suspended), "suspended");
  // Parsing is exact, including case, and yields nothing for an unknown text. It is
  // storedMemberStatus that turns such a text into pending.
  EXPECT_EQ(parseMemberStatus("Active"), std::nullopt);
  EXPECT_EQ(parseMemberStatus(""), std::nullopt);
  EXPECT_EQ(storedMemberStatus("disabled"), MemberStatus::Pending);
}

}  // namespace
}  // namespace auth::user
