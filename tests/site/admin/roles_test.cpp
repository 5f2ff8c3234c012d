// `site roles` against the test database: the roles listed with their holders, made, and
// removed only when nobody holds them or the operator insists.

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "auth/internal/invite/store.hpp"
#include "auth/internal/user/store.hpp"

namespace admintest {
namespace {

// Members initialise in declaration order, so pool must stay above users and tag above role, since
// each is built from the one before it. GoogleTest makes a new fixture object for every TEST_F, so
// each test draws its own tag. The tests act through the command line and then check the outcome
// through users and pool.
class RolesTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  auth::user::StorePtr users = auth::user::NewStore(pool);
  std::string dsn = testsupport::requireEnv("TEST_POSTGRES_DSN");
  std::string tag = testsupport::uniqueSuffix();
  // The tests share the database: every role they make is theirs alone.
  std::string role = "r-" + tag;

  Outcome site(std::vector<std::string> args) { return runSite(args, envFor(dsn)); }

  // Any non-void helper must use EXPECT here, because ASSERT returns without a value. If Create
  // fails, the failure is recorded and a default User comes back, so the test carries on with that
  // user's ID. The tag goes into both the address and the name to keep them apart from other
  // tests' members.
  auth::user::User member(const std::string& local) {
    auto u = users->Create(ctx(), local + tag + "@example.com", local + tag.substr(0, 8));
    EXPECT_TRUE(u) << u.error().text();
    return u.value_or(auth::user::User{});
  }

  // Two layers are unwrapped: whether the call worked, then whether it found a value. A miss in
  // either gives an empty list, which looks the same as a member with no roles, so the tests
  // compare against lists that are not empty.
  std::vector<std::string> rolesOf(std::int64_t id) {
    auto held = users->Roles(ctx(), id);
    return held && *held ? **held : std::vector<std::string>{};
  }

  // A failed query also reads as false, just like a missing row.
  bool exists(const std::string& name) {
    auto row = pool->queryRow(ctx(), "SELECT count(*) FROM roles WHERE name = $1", {name});
    return row && row->int64(0) == 1;
  }

  // Returns the first line with the given start, or an empty string when none has it. Text callers
  // end the start with a space so that a longer name cannot match: "r-1 " does not fit "r-12
  // members=0".
  std::string lineFor(const std::string& out, const std::string& start) {
    for (const auto& l : lines(out)) {
      if (l.starts_with(start)) return l;
    }
    return "";
  }
};

TEST_F(RolesTest, AddListAndRemoveWhatNobodyHolds) {
  auto add = site({"roles", "add", role});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "added role " + role + "\n");
  // Even with --json, a failure is plain text on err with status 1.
  auto again = site({"roles", "add", role, "--json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "site roles add: role \"" + role + "\" exists\n");

  auto text = site({"roles", "list"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(lineFor(text.out, role + " "), role + "  members=0") << text.out;
  // Only the start is compared, because the number of holders depends on what else is in the
  // shared database.
  EXPECT_NE(lineFor(text.out, "player  members="), "") << "the seeded roles are listed too";
  EXPECT_NE(lineFor(text.out, "admin  members="), "");

  auto removed = site({"roles", "remove", role});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed role " + role + "\n");
  EXPECT_FALSE(exists(role));
  // Removing a missing role is an error, not a silent success.
  auto gone = site({"roles", "remove", role});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "site roles remove: role \"" + role + "\": no such role\n");

  auto json = site({"roles", "add", role, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({"name":")" + role + "\"}\n");
  EXPECT_TRUE(exists(role)) << "a name is free again once its role is gone";
}

// A held role stays, with its holders, until --force; then every holder loses it with an audit
// event, and the invites that named it no longer give it.
TEST_F(RolesTest, RemovingAHeldRoleNeedsForce) {
  ASSERT_EQ(site({"roles", "add", role}).status, 0);
  auto ann = member("ann");
  auto bob = member("bob");
  // Both members also get player, so the later checks can tell losing one role from losing all of
  // them.
  for (auto id : {ann.ID, bob.ID}) {
    ASSERT_TRUE(users->AssignRole(ctx(), id, role));
    ASSERT_TRUE(users->AssignRole(ctx(), id, "player"));
  }
  auto invites = auth::invite::NewStore(pool);
  ASSERT_TRUE(invites->Create(ctx(), "inv" + tag + "@example.com", "inv" + tag.substr(0, 8),
                              std::chrono::hours(1), {role, "player"}));

  auto json = site({"roles", "list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The count is 2 although an invite names the role as well: only members count as holders. The
  // search stops before the closing quote, and the full comparison then pins the end of the line.
  EXPECT_EQ(lineFor(json.out, R"({"members":2,"name":")" + role),
            R"({"members":2,"name":")" + role + R"("})")
      << json.out;

  auto refused = site({"roles", "remove", role});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "site roles remove: role \"" + role +
                             "\" is held by 2 members; --force takes it from them too\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(exists(role));
  // The order matters in this comparison. The role was assigned before player yet must come back
  // after it, which is where sorting by name puts it.
  EXPECT_EQ(rolesOf(ann.ID), (std::vector<std::string>{"player", role}));

  // The flag stands before the name here, while the admin case in Refusals puts it after.
  auto forced = site({"roles", "remove", "--force", role});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "removed role " + role + " from 2 members\n");
  EXPECT_FALSE(exists(role));
  for (auto id : {ann.ID, bob.ID}) {
    EXPECT_EQ(rolesOf(id), std::vector<std::string>{"player"}) << "only that role goes";
    // The query is narrowed to a member made by this test, so finding exactly one row means the
    // removal wrote one event for that holder, whatever other tests have logged.
    auto events = pool->query(ctx(),
                              "SELECT detail, user_agent, ip FROM auth_events WHERE user_id = $1"
                              " AND type = 'role_removed' AND ok",
                              {id});
    ASSERT_TRUE(events);
    ASSERT_EQ(events->rows.size(), 1u);
    EXPECT_EQ(events->rows[0].text(0), "role " + role + " deleted");
    // This text stands in the user_agent column even though the command run was site roles.
    EXPECT_EQ(events->rows[0].text(1), "site members (operator)");
    EXPECT_EQ(events->rows[0].text(2), "");
  }
  // Lists the invites afresh on each call, so the same check works before and after the role is
  // made again. The marker value keeps a vanished invite from passing as one that gives no roles.
  // All the returns must have the same type, since the lambda's return type is deduced.
  auto inviteRoles = [&] {
    auto listed = invites->list(ctx(), false).value_or(std::vector<auth::invite::Listed>{});
    for (const auto& l : listed) {
      if (l.invite.Email == "inv" + tag + "@example.com") return l.Roles;
    }
    return std::vector<std::string>{"(invite not listed)"};
  };
  EXPECT_EQ(inviteRoles(), std::vector<std::string>{"player"});

  // A role made again under the name is a new one: nobody holds it, no invite gives it.
  ASSERT_EQ(site({"roles", "add", role}).status, 0);
  EXPECT_EQ(rolesOf(ann.ID), std::vector<std::string>{"player"});
  EXPECT_EQ(inviteRoles(), std::vector<std::string>{"player"});
  EXPECT_EQ(lineFor(site({"roles", "list"}).out, role + " "), role + "  members=0");
}

// Each row must fail with status 1, the exact message on err and nothing on out.
TEST_F(RolesTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The name rows each break one rule: "mod_s" starts well but holds an underscore, and 33 letters
  // is one over the limit of 32. A leading dash is read as a flag unless "--" comes first, and
  // then the name check refuses it. An empty name counts as given, so it fails on length and not
  // as a missing NAME. The admin row passes --force to show that force does not lift that
  // protection.
  const Case cases[] = {
      {{"roles", "add", "Mods"},
       "site roles add: invalid role name \"Mods\": role name must start with a letter a-z\n"},
      {{"roles", "add", "mod_s"},
       "site roles add: invalid role name \"mod_s\": role name may hold only a-z, 0-9 and -\n"},
      {{"roles", "add", "-mods"}, "site roles add: unknown flag -mods\n"},
      {{"roles", "add", "--", "-mods"},
       "site roles add: invalid role name \"-mods\": role name must start with a letter a-z\n"},
      {{"roles", "add", std::string(33, 'a')},
       "site roles add: invalid role name \"" + std::string(33, 'a') +
           "\": role name must be 1-32 characters\n"},
      {{"roles", "add", ""},
       "site roles add: invalid role name \"\": role name must be 1-32 characters\n"},
      {{"roles", "add"}, "site roles add: NAME is required\n"},
      {{"roles", "remove", "none-" + tag},
       "site roles remove: role \"none-" + tag + "\": no such role\n"},
      {{"roles", "remove", "player"},
       "site roles remove: role \"player\" cannot be removed: every activation grants it\n"},
      {{"roles", "remove", "admin", "--force"},
       "site roles remove: role \"admin\" cannot be removed: it marks who administers the site\n"},
      {{"roles", "list", "--force"}, "site roles list: unknown flag --force\n"},
      {{"roles", "rename", "a"},
       "site roles: unknown command \"rename\" (see site roles --help)\n"},
  };
  for (const auto& c : cases) {
    auto r = site(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Other tests rely on these seeded roles, so the refused removals must have left them in place.
  EXPECT_TRUE(exists("player"));
  EXPECT_TRUE(exists("admin"));
  // Help gets an empty environment, so it has to work without a database address.
  auto help = runSite({"roles", "--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: site roles COMMAND")) << help.out;
}

}  // namespace
}  // namespace admintest
