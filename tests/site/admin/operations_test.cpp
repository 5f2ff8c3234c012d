// The operations both doors share (auth::admin::Operator) against the real database: each change
// with its audit event and actor in one transaction, the refusals, the last admin under
// concurrent removals, the keyset pages while rows are added, and the overview's counts.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "admin_fixture.hpp"
#include "auth/admin.hpp"
#include "auth/internal/invite/store.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"

namespace admintest {
namespace {

using auth::admin::Actor;
using auth::admin::Operator;

// What one audit row holds, as the tests compare it.
struct Row {
  std::string type, detail, ip, userAgent;
  // Both are optional because the columns can be null: an invite's event has no user, and an
  // action from the shell has no actor.
  std::optional<std::int64_t> userID, actorID;
  bool operator==(const Row&) const = default;
};

// Lets gtest print a readable row when two lists differ, instead of the raw bytes of the struct.
// Absent IDs show as null.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  auto id = [](const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  return os << "{" << r.type << ", " << r.detail << ", ip " << r.ip << ", ua " << r.userAgent
            << ", user " << id(r.userID) << ", actor " << id(r.actorID) << "}";
}

// A database of the test's own with the whole schema: for what counts every row of a table.
struct OwnDatabase {
  // Declared before the pool because members are built in this order and the pool's initialiser
  // reads fresh.dsn().
  FreshDatabase fresh;
  std::shared_ptr<lib::pg::Pool> pool;
  OwnDatabase() : pool(lib::pg::Pool::create(fresh.dsn(), {.maxConns = 4}).value()) {
    // The embedded migrations are applied through Operator itself, so a test that uses this struct
    // starts with the tables and the seeded roles in place.
    auto applied = Operator(pool).migrate(ctx(), auth::admin::embeddedMigrations(), {});
    EXPECT_TRUE(applied) << applied.error().text();
  }
  // Runs before the members are destroyed, so the connections are closed while the database object
  // still exists.
  ~OwnDatabase() { pool->close(); }
};

// Shared ground for the tests: a pool on the common test database, an Operator on it, and a tag
// that marks this test's rows. Other suites may write to the same tables, so helpers and
// assertions select by that tag or by IDs made here.
class OperationsTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  Operator op{pool};
  // Part of each e-mail address and role name made here. It keeps names from colliding between
  // tests and lets rowsSince find this test's events.
  std::string tag = testsupport::uniqueSuffix();

  // Creates a member and moves it to the wanted status. A non-null first argument selects own_,
  // not the pool passed, so own_ has to be set before such a call.
  auth::user::User member(lib::pg::Pool* on, const std::string& local,
                          auth::MemberStatus status = auth::MemberStatus::Active) {
    auto users = auth::user::Store(on == nullptr ? pool : own_);
    // The user name takes just eight characters of the tag, while the address carries it whole;
    // rowsSince matches on the address.
    auto u = users.Create(ctx(), local + tag + "@example.com", local + tag.substr(0, 8));
    EXPECT_TRUE(u) << u.error().text();
    // A newly created user is taken to be pending, so that status needs no further write.
    if (status != auth::MemberStatus::Pending) {
      EXPECT_TRUE(users.SetStatus(ctx(), u->ID, status));
    }
    return u.value_or(auth::user::User{});
  }
  // The short form for tests on the shared database.
  auth::user::User member(const std::string& local,
                          auth::MemberStatus status = auth::MemberStatus::Active) {
    return member(nullptr, local, status);
  }

  // A live session of the member; its handle.
  std::string session(std::int64_t userID) {
    auto now = std::chrono::system_clock::now();
    // A fresh random ID of 32 bytes, 64 hex digits, so sessions of parallel tests do not clash.
    std::string id = lib::crypto::hexEncode(lib::crypto::randomBytes(32));
    EXPECT_TRUE(auth::session::Store(pool).Create(
        ctx(), {.ID = id, .UserID = userID, .CreatedAt = now, .ExpiresAt = now + 1h}));
    // The handle is read back from the table because endSession takes it, and not the session's
    // ID.
    auto row = pool->queryRow(ctx(), "SELECT handle FROM sessions WHERE id = $1", {id});
    return row ? row->text(0) : "";
  }

  // Counts what the session store lists as live, which lets a test check the effect of an
  // operation separately from the number the operation returns.
  std::int64_t live(std::int64_t userID) {
    return static_cast<std::int64_t>(auth::session::Store(pool).listLive(ctx(), userID)->size());
  }

  // The audit rows of this test's members and invites (named by its tag) written after id
  // since, oldest first, of the given types: other suites write the same types meanwhile.
  std::vector<Row> rowsSince(std::int64_t since, const std::vector<std::string>& types) {
    // An event about a member is matched through that member's e-mail address; one without a user,
    // such as an invite's, through its detail text. strpos compares literally, so no character of
    // the tag can act as a pattern, and lower() on both sides allows for normalised addresses.
    // Rows with ok false are left out.
    auto rows = pool->query(
        ctx(),
        "SELECT type, detail, ip, user_agent, user_id, actor_id FROM auth_events"
        " WHERE id > $1 AND type = ANY($2::text[]) AND ok"
        " AND (user_id IN (SELECT id FROM users WHERE strpos(lower(email), lower($3)) > 0)"
        "      OR (user_id IS NULL AND strpos(lower(detail), lower($3)) > 0))"
        " ORDER BY id",
        {since, lib::pg::Param::textArray(types), tag.substr(0, 6)});
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<Row> out;
    for (const auto& r : rows->rows) {
      Row row{r.text(0), r.text(1), r.text(2), r.text(3), std::nullopt, std::nullopt};
      // A null column stays nullopt, so a missing actor is told apart from an actor with some ID.
      if (!r.isNull(4)) row.userID = r.int64(4);
      if (!r.isNull(5)) row.actorID = r.int64(5);
      out.push_back(row);
    }
    return out;
  }

  // Marks the point in the audit log from which rowsSince reads. Take it after a test's setup, or
  // the setup's own events are compared as well.
  std::int64_t lastEventID() {
    // max() over an empty table is null; COALESCE turns that into 0, which lies below the IDs that
    // follow.
    return pool->queryRow(ctx(), "SELECT COALESCE(max(id), 0) FROM auth_events")->int64(0);
  }

  // The pool of a test's OwnDatabase, for member() to use. Tests that create members there assign
  // it first.
  std::shared_ptr<lib::pg::Pool> own_;
};

// The event types the tests here look for. Comparing against an empty list over these nine shows
// that none of the listed changes was logged as done.
const std::vector<std::string> kTypes = {
    "member_suspended", "member_reactivated", "member_signed_out",
    "session_revoked",  "recovery_issued",    "role_granted",
    "role_removed",     "invite_created",     "invite_revoked"};

// Every operation, once from the console (an admin's id, address and browser) and once from the
// shell (none, none, the operator's agent): the same change and the same event, the actor apart.
TEST_F(OperationsTest, EachOperationWritesItsEventWithTheActor) {
  auto admin = member("adm");
  const std::string mods = "mods-" + tag;
  testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ($1)", {mods});
  const Actor console{.userID = admin.ID, .IP = "198.51.100.4", .UserAgent = "AdminBrowser/2"};
  // The default Actor stands for the shell: its userID is empty, which later becomes a null actor
  // in the expected rows.
  const Actor shell{};
  for (const Actor& actor : {console, shell}) {
    SCOPED_TRACE(actor.userID ? "console" : "shell");
    // The two rounds use different names, cann and sann, because the tag is the same for both and
    // the addresses would otherwise collide.
    auto ann = member(actor.userID ? "cann" : "sann");
    session(ann.ID);
    const std::string other = session(ann.ID);
    // Read after the member and its sessions exist and before the first operation, so the
    // comparison at the end covers exactly this round.
    const std::int64_t since = lastEventID();

    auto ended = op.endSession(ctx(), actor, ann.ID, other);
    ASSERT_TRUE(ended) << ended.error().text();
    // Two sessions were opened and one was ended by its handle, so the other has to survive.
    EXPECT_EQ(live(ann.ID), 1);
    auto suspended = op.suspendMember(ctx(), actor, ann.ID);
    ASSERT_TRUE(suspended) << suspended.error().text();
    EXPECT_TRUE(suspended->changed);
    // The one session left is revoked by the suspension itself, which is the "1 session revoked"
    // of the expected event.
    EXPECT_EQ(suspended->sessionsRevoked, 1);
    EXPECT_EQ(live(ann.ID), 0);
    // Suspending a suspended member succeeds with changed false and is not treated as an error.
    auto again = op.suspendMember(ctx(), actor, ann.ID);  // nothing left: no event
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed);
    auto back = op.reactivateMember(ctx(), actor, ann.ID);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, auth::MemberStatus::Active);
    // Two new sessions, because the suspension ended the earlier one and reactivation does not
    // bring it back. They give the sign-out a count of 2, which also checks the plural in its
    // event.
    session(ann.ID);
    session(ann.ID);
    auto out = op.signOutMember(ctx(), actor, ann.ID);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 2);
    // 90 minutes is not a whole number of hours, so the event has to spell it as "1h30m". One flag
    // is set and the other is not, so a swap of the two would show.
    auto link = op.issueRecovery(ctx(), actor, ann.ID,
                                 {.validFor = 90min, .removePasskeys = true, .removeTOTP = false});
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_TRUE(auth::invite::wellFormedToken(link->token));
    // The expiry is worked out inside the call from its own clock reading, so it is compared with
    // a tolerance of five seconds.
    EXPECT_NEAR(
        std::chrono::duration<double>(link->expiresAt - std::chrono::system_clock::now() - 90min)
            .count(),
        0, 5);
    // Two roles in one call produce two events, in the order they were asked for.
    auto change = op.changeRoles(ctx(), actor, ann.ID, {mods, "player"}, {});
    ASSERT_TRUE(change) << change.error().text();
    auto taken = op.changeRoles(ctx(), actor, ann.ID, {}, {mods});
    ASSERT_TRUE(taken) << taken.error().text();
    // held is what the member has after the change, so the player role granted just before is
    // still in it.
    EXPECT_EQ(taken->held, std::vector<std::string>{"player"});
    const std::string inviteEmail = "Inv" + tag + (actor.userID ? "c" : "s") + "@Example.com";
    // The request is untidy on purpose: a leading space and capitals in the address, and mods
    // named twice. The result has the normalised address, and the roles keep their first-seen
    // order without the repeat.
    auto made = op.createInvite(ctx(), actor,
                                {.email = " " + inviteEmail,
                                 .username = "iv" + tag.substr(0, 6) + (actor.userID ? "c" : "s"),
                                 .roles = {mods, "player", mods},
                                 .validFor = 168h});
    ASSERT_TRUE(made) << made.error().text();
    const std::string normalised = auth::admin::NormalizeEmail(inviteEmail);
    EXPECT_EQ(made->email, normalised);
    EXPECT_EQ(made->roles, (std::vector<std::string>{mods, "player"}));
    auto revoked = op.revokeInvites(ctx(), actor, normalised);
    ASSERT_TRUE(revoked) << revoked.error().text();
    // Revocation goes by e-mail address and returns how many invites it ended, here the single one
    // just made.
    EXPECT_EQ(*revoked, 1);
    auto none = op.revokeInvites(ctx(), actor, normalised);  // nothing left: no event
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0);

    // Builds an expected event of this round. Address, agent and actor come from the Actor in use,
    // so the same list serves console and shell; invite events pass false because they have no
    // member.
    auto row = [&](std::string type, std::string detail, bool ofMember = true) {
      return Row{std::move(type),
                 std::move(detail),
                 actor.IP,
                 actor.UserAgent,
                 ofMember ? std::optional<std::int64_t>(ann.ID) : std::nullopt,
                 actor.userID};
    };
    const std::string username = "iv" + tag.substr(0, 6) + (actor.userID ? "c" : "s");
    // The whole list is compared, so a missing, extra or reordered event fails, and so would one
    // from the repeated suspension or the second revocation.
    EXPECT_EQ(
        rowsSince(since, kTypes),
        (std::vector<Row>{
            row("session_revoked", "ended by an administrator"),
            row("member_suspended", "1 session revoked"),
            row("member_reactivated", "status active"),
            row("member_signed_out", "2 sessions revoked"),
            row("recovery_issued", "valid 1h30m; remove passkeys: yes; remove app: no"),
            row("role_granted", "role " + mods),
            row("role_granted", "role player"),
            row("role_removed", "role " + mods),
            row("invite_created",
                normalised + " as " + username + "; valid 168h; roles " + mods + ", player", false),
            row("invite_revoked", normalised + "; 1 invite", false),
        }));
  }
}

// Refusals change nothing and write no event.
TEST_F(OperationsTest, RefusalsChangeNothing) {
  auto admin = member("adm");
  auto ann = member("ann");
  auto pen = member("pen", auth::MemberStatus::Pending);
  auto sus = member("sus", auth::MemberStatus::Active);
  // Suspended through the operation, which writes an event; since is read further down, so that
  // event is not counted.
  ASSERT_TRUE(op.suspendMember(ctx(), {}, sus.ID));
  const std::string annSession = session(ann.ID);
  const std::string adminSession = session(admin.ID);
  const Actor actor{.userID = admin.ID, .IP = "198.51.100.4", .UserAgent = "A/1"};
  // An ID far above those the database hands out, so no member has it.
  const std::int64_t nobody = 1LL << 60;
  const std::int64_t since = lastEventID();

  struct Case {
    std::string what;
    lib::Status got;
    const lib::Sentinel* want;
  };
  // Reduces results of different types to a Status, dropping the value and keeping the error, so
  // that they fit one table. endSession already returns a Status and is stored directly.
  auto status = [](auto r) -> lib::Status {
    if (r) return {};
    return lib::fail(r.error());
  };
  // The operations run while this array is being built, in the order written, and the loop below
  // only looks at the results. Position matters: index 6 is read again by number for the text of
  // the unknown role.
  const Case cases[] = {
      {"self-suspension", status(op.suspendMember(ctx(), actor, admin.ID)),
       &auth::admin::ErrSelfSuspend},
      {"reactivate active", status(op.reactivateMember(ctx(), actor, ann.ID)),
       &auth::admin::ErrNotSuspended},
      {"another member's session", op.endSession(ctx(), actor, ann.ID, adminSession),
       &auth::admin::ErrUnknownSession},
      {"unknown handle", op.endSession(ctx(), actor, ann.ID, "nohandle"),
       &auth::admin::ErrUnknownSession},
      {"recovery suspended", status(op.issueRecovery(ctx(), actor, sus.ID, {})),
       &auth::admin::ErrMemberSuspended},
      {"recovery pending", status(op.issueRecovery(ctx(), actor, pen.ID, {})),
       &auth::admin::ErrMemberPending},
      {"unknown role", status(op.changeRoles(ctx(), actor, ann.ID, {"player", "nosuch"}, {})),
       &auth::admin::ErrUnknownRole},
      {"suspend nobody", status(op.suspendMember(ctx(), actor, nobody)),
       &auth::admin::ErrUnknownMember},
      {"reactivate nobody", status(op.reactivateMember(ctx(), actor, nobody)),
       &auth::admin::ErrUnknownMember},
      {"sign out nobody", status(op.signOutMember(ctx(), actor, nobody)),
       &auth::admin::ErrUnknownMember},
      {"end nobody's session", op.endSession(ctx(), actor, nobody, annSession),
       &auth::admin::ErrUnknownMember},
      {"recover nobody", status(op.issueRecovery(ctx(), actor, nobody, {})),
       &auth::admin::ErrUnknownMember},
      {"roles of nobody", status(op.changeRoles(ctx(), actor, nobody, {"player"}, {})),
       &auth::admin::ErrUnknownMember},
      {"nobody by id", status(op.memberByID(ctx(), nobody)), &auth::admin::ErrUnknownMember},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_TRUE(lib::is(c.got.error(), *c.want)) << c.what << ": " << c.got.error().text();
  }
  // The message names the role that failed and not the valid one before it.
  EXPECT_EQ(cases[6].got.error().text(), "role \"nosuch\": no such role");
  EXPECT_EQ(op.memberByID(ctx(), admin.ID)->Status, auth::MemberStatus::Active);
  EXPECT_EQ(live(admin.ID), 1);
  // The session whose handle was passed along with an unknown member is still live, so a correct
  // handle alone does not end it.
  EXPECT_EQ(live(ann.ID), 1);
  // In the unknown-role case "player" stood before "nosuch"; no role_granted event means the valid
  // half was not carried out either.
  EXPECT_EQ(rowsSince(since, kTypes), std::vector<Row>{});
}

// The invite tool's rules, each refused with its words before anything is written.
TEST_F(OperationsTest, CreateInviteChecksAsTheInviteToolDoes) {
  struct Case {
    auth::admin::InviteRequest req;
    std::string text;
    const lib::Sentinel* want;
  };
  const std::string u = "iv" + tag.substr(0, 8);
  const std::string e = u + "@example.com";
  // In both role cases a valid role comes first, so the check has to go through the whole list.
  // "Mods" is refused for its form, while the last case is well formed but not stored and
  // therefore has a different sentinel.
  const Case cases[] = {
      {{.email = " ", .username = u}, "email is required", &auth::admin::ErrInvalidInvite},
      {{.email = e, .username = ""}, "username is required", &auth::admin::ErrInvalidInvite},
      {{.email = e, .username = u, .roles = {"player", "Mods"}},
       "invalid role \"Mods\": role name must start with a letter a-z",
       &auth::admin::ErrInvalidInvite},
      {{.email = e, .username = "_bob"},
       "invalid username: username must start with a letter or digit",
       &auth::admin::ErrInvalidInvite},
      {{.email = e, .username = "admin"},
       "invalid username: username is reserved",
       &auth::admin::ErrInvalidInvite},
      {{.email = e, .username = u, .validFor = std::chrono::hours(2500000)},
       "invalid validity: too large",
       &auth::admin::ErrInvalidInvite},
      {{.email = e, .username = u, .roles = {"player", "nosuch-" + tag}},
       "role \"nosuch-" + tag + "\": no such role",
       &auth::admin::ErrUnknownRole},
  };
  const std::int64_t since = lastEventID();
  for (const auto& c : cases) {
    auto r = op.createInvite(ctx(), {}, c.req);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(lib::is(r.error(), *c.want)) << r.error().text();
    // The rule broken, then the sentinel's own words for those that wrap it.
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
  }
  // Counts by user name, which finds an invite whatever its state or address.
  auto written =
      pool->queryRow(ctx(), "SELECT count(*) FROM registration_invites WHERE username = $1", {u});
  EXPECT_EQ(written->int64(0), 0);
  EXPECT_EQ(rowsSince(since, kTypes), std::vector<Row>{});
}

// "admin" never loses its last holder, from either door, not even to two removals at once.
TEST_F(OperationsTest, TheLastAdminStays) {
  // The rule counts the holders of "admin" in the whole database, so admins left by other suites
  // would hide it. Hence a database of its own.
  OwnDatabase db;
  // Has to come before the calls to member() below, which create the users in this pool.
  own_ = db.pool;
  Operator own(db.pool);
  auto ann = member(db.pool.get(), "ann");
  auto bob = member(db.pool.get(), "bob");
  ASSERT_TRUE(own.changeRoles(ctx(), {}, ann.ID, {"admin"}, {}));

  for (const Actor& actor : {Actor{.userID = ann.ID}, Actor{}}) {
    // Grants "player" and removes "admin" in one call, so that the refusal has something to undo.
    auto r = own.changeRoles(ctx(), actor, ann.ID, {"player"}, {"admin"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(lib::is(r.error(), auth::admin::ErrLastAdmin)) << r.error().text();
    EXPECT_EQ(r.error().text(), "cannot remove the last admin");
  }
  EXPECT_EQ(own.summaryOf(ctx(), ann.ID)->Roles, std::vector<std::string>{"admin"})
      << "the grant asked with it is undone too";

  // Two admins each taking it from the other at the same moment: one of them keeps it.
  for (int round = 0; round < 5; ++round) {
    // Each round leaves one admin, not necessarily the same one, so both are granted the role
    // again; asking for a role already held succeeds.
    ASSERT_TRUE(own.changeRoles(ctx(), {}, ann.ID, {"admin"}, {}));
    ASSERT_TRUE(own.changeRoles(ctx(), {}, bob.ID, {"admin"}, {}));
    std::promise<void> go;
    // Both threads wait on this one future, so they start their removals as close together as
    // possible.
    std::shared_future<void> start = go.get_future().share();
    auto remove = [&](std::int64_t actor, std::int64_t target) {
      // actor and target are copied because the enclosing call returns before the thread is done;
      // a reference to its parameters would dangle.
      return std::async(std::launch::async, [&, actor, target] {
        start.wait();
        return own.changeRoles(ctx(), {.userID = actor}, target, {}, {"admin"});
      });
    };
    auto first = remove(ann.ID, bob.ID);
    auto second = remove(bob.ID, ann.ID);
    go.set_value();
    auto a = first.get();
    auto b = second.get();
    // Exactly one has to succeed. Two successes would leave no admin, and two refusals would mean
    // the rule blocked a removal that was allowed.
    EXPECT_NE(a.has_value(), b.has_value()) << "round " << round;
    // Picks the refused result. If both succeeded this would be a success without an error, which
    // is why the next line tests it first.
    const auto& refused = a ? b : a;
    if (!refused) {
      EXPECT_TRUE(lib::is(refused.error(), auth::admin::ErrLastAdmin));
    }
    // Counts in the table itself, independently of what the two calls returned.
    auto holders =
        db.pool->queryRow(ctx(),
                          "SELECT count(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id"
                          " WHERE r.name = 'admin'");
    EXPECT_EQ(holders->int64(0), 1) << "round " << round;
  }

  // The same held back deterministically: the second removal waits for the first's commit and
  // then counts what it left.
  ASSERT_TRUE(own.changeRoles(ctx(), {}, ann.ID, {"admin"}, {}));
  ASSERT_TRUE(own.changeRoles(ctx(), {}, bob.ID, {"admin"}, {}));
  auth::user::Store users(db.pool);
  std::promise<void> inside;
  // Calls the store directly, because its callback runs inside the open transaction and can hold
  // it there.
  auto slow = std::async(std::launch::async, [&] {
    return users.changeRoles(ctx(), ann.ID, {}, {"admin"}, "admin",
                             [&](lib::pg::Tx&, const auth::user::RoleChange&) -> lib::Status {
                               // Signals that the removal from ann is made but not committed, and
                               // then the sleep gives the other removal time to run into it.
                               inside.set_value();
                               std::this_thread::sleep_for(300ms);
                               return {};
                             });
  });
  // Without this wait the second removal could start first, and the outcome would be the other way
  // round.
  inside.get_future().wait();
  // If this did not wait, it would still see ann's uncommitted grant, count two admins and let
  // bob's go as well.
  auto late = own.changeRoles(ctx(), {}, bob.ID, {}, {"admin"});
  ASSERT_TRUE(slow.get());
  ASSERT_FALSE(late);
  EXPECT_TRUE(lib::is(late.error(), auth::admin::ErrLastAdmin)) << late.error().text();
  // The refused removal leaves bob as the remaining holder.
  EXPECT_EQ(own.summaryOf(ctx(), bob.ID)->Roles, std::vector<std::string>{"admin"});
}

// Keyed pages: members added between two pages never show twice nor push one out of sight.
TEST_F(OperationsTest, MemberPagesWhileMembersAreAdded) {
  // The role is the test's own: its holders are this test's members, whatever else is stored.
  const std::string mods = "pg-" + tag;
  testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ($1)", {mods});
  std::vector<std::int64_t> want;
  // Creates a member with the role and notes its ID. IDs rise with creation, so want is in the
  // order the pages should come.
  auto holder = [&](const std::string& local) {
    auto m = member(local);
    EXPECT_TRUE(op.changeRoles(ctx(), {}, m.ID, {mods}, {}));
    want.push_back(m.ID);
  };
  for (int i = 0; i < 7; ++i)
    holder("p" + std::to_string(i));

  std::vector<std::int64_t> seen;
  std::optional<std::int64_t> after;
  int pages = 0;
  do {
    // The cursor is the last ID already shown, so rows added behind it do not shift the next page
    // as they would with an offset.
    auto p = op.searchMembers(ctx(), {.role = mods, .after = after, .limit = 3});
    ASSERT_TRUE(p) << p.error().text();
    for (const auto& m : p->members) {
      seen.push_back(m.ID);
      EXPECT_EQ(m.Roles, std::vector<std::string>{mods});
      EXPECT_LE(m.CreatedAt, std::chrono::system_clock::now());
    }
    // Adds one member after the first page and one after the second. No more are added then, so
    // the paging can come to an end.
    if (pages < 2) holder("late" + std::to_string(pages));
    after = p->next;
    // The limit of ten stops the test if a cursor fails to move on.
    ++pages;
  } while (after && pages < 10);
  EXPECT_EQ(seen, want) << "each once, in id order, those added while paging at the end";
  // Nine members in pages of three: p0 to p2, p3 to p5, then p6 with the two late ones. The last
  // page is full, yet no fourth, empty one follows.
  EXPECT_EQ(pages, 3);
}

// The listing's filters: prefix of e-mail or user name whatever the case, LIKE's own characters
// matching only themselves, status and role.
TEST_F(OperationsTest, MemberSearchFilters) {
  const std::string mods = "flt-" + tag;
  testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ($1)", {mods});
  // The store is used directly because these tests need exact addresses and user names, which
  // member() would build itself.
  auto users = auth::user::Store(pool);
  auto mk = [&](const std::string& email, const std::string& name, auth::MemberStatus s) {
    auto u = users.Create(ctx(), email, name);
    EXPECT_TRUE(u) << u.error().text();
    if (s != auth::MemberStatus::Pending) {
      EXPECT_TRUE(users.SetStatus(ctx(), u->ID, s));
    }
    return u->ID;
  };
  // Part of each address, so that a prefix search over the shared database meets these three
  // members and no others.
  const std::string t = tag.substr(0, 10);
  const auto ann =
      mk("zz" + t + "ann@example.com", "Q" + t.substr(0, 6) + "Ann", auth::MemberStatus::Active);
  // This address and the next differ in one character, "_" against "x". If the underscore acted as
  // LIKE's wildcard, searching for it would return the others as well.
  const auto bob =
      mk("zz" + t + "_ob@example.com", "R" + t.substr(0, 6) + "bob", auth::MemberStatus::Pending);
  const auto cid =
      mk("zz" + t + "xob@example.com", "S" + t.substr(0, 6) + "cid", auth::MemberStatus::Active);
  ASSERT_TRUE(op.changeRoles(ctx(), {}, cid, {mods}, {}));
  struct Case {
    auth::admin::MemberQuery q;
    std::vector<std::int64_t> want;
  };
  // The members were created in the order ann, bob, cid, and the expected lists follow it. Fields
  // given together narrow the result: pending and the role each match one member but not the same
  // one, so that case is empty.
  const Case cases[] = {
      {{.prefix = "ZZ" + t}, {ann, bob, cid}},
      {{.prefix = "zz" + t + "_"}, {bob}},  // not "any one character"
      {{.prefix = "zz" + t + "%"}, {}},
      {{.prefix = "q" + t.substr(0, 6) + "a"}, {ann}},  // by user name, case ignored
      {{.prefix = "zz" + t, .status = auth::MemberStatus::Active}, {ann, cid}},
      {{.prefix = "zz" + t, .status = auth::MemberStatus::Pending}, {bob}},
      {{.prefix = "zz" + t, .role = mods}, {cid}},
      {{.prefix = "zz" + t, .status = auth::MemberStatus::Pending, .role = mods}, {}},
      {{.prefix = "zz" + t, .after = ann}, {bob, cid}},
  };
  for (const auto& c : cases) {
    auto p = op.searchMembers(ctx(), c.q);
    ASSERT_TRUE(p) << p.error().text();
    std::vector<std::int64_t> got;
    for (const auto& m : p->members)
      got.push_back(m.ID);
    EXPECT_EQ(got, c.want) << c.q.prefix;
  }
  auto two = op.searchMembers(ctx(), {.prefix = "zz" + t, .limit = 2});
  ASSERT_EQ(two->members.size(), 2u);
  // The cursor is the ID of the last member shown, not that of the first one still to come.
  EXPECT_EQ(two->next, bob);
  auto rest = op.searchMembers(ctx(), {.prefix = "zz" + t, .after = two->next, .limit = 2});
  EXPECT_EQ(rest->members.size(), 1u);
  // One member is left for a page of two, so there is nothing to continue with.
  EXPECT_EQ(rest->next, std::nullopt) << "no empty page at the end";
}

// Writes n events of the type for the user, the ok ones at even i.
void writeEvents(lib::pg::Pool& pool, const std::string& type, std::int64_t userID, int n,
                 const std::string& ip = "192.0.2.1") {
  testsupport::mustExec(pool,
                        "INSERT INTO auth_events (user_id, type, ip, ok, detail)"
                        " SELECT $1, $2, $3, i % 2 = 0, 'n' || i FROM generate_series(1, $4) i",
                        {userID, type, ip, n});
}

TEST_F(OperationsTest, EventPagesWhileEventsAreWritten) {
  // The type is unique to this run, so the filter on it keeps other suites' events out of the
  // pages.
  const std::string type = "test_page_" + tag;
  writeEvents(*pool, type, 7, 25);
  std::vector<std::int64_t> before;
  // The expected IDs are read before paging begins, so events written later are not among them.
  auto ids =
      pool->query(ctx(), "SELECT id FROM auth_events WHERE type = $1 ORDER BY id DESC", {type});
  for (const auto& r : ids->rows)
    before.push_back(r.int64(0));

  std::vector<std::int64_t> seen;
  std::optional<std::int64_t> after;
  int pages = 0;
  do {
    auto p = op.events(ctx(), {.type = type, .after = after, .limit = 10});
    ASSERT_TRUE(p) << p.error().text();
    for (const auto& e : p->events)
      seen.push_back(e.ID);
    // With offsets, four new rows in front would make the next page repeat four events already
    // seen. The cursor continues below the last ID instead.
    writeEvents(*pool, type, 7, 4);  // newer than any page: they belong on a fresh first page
    after = p->next;
    ++pages;
  } while (after && pages < 10);
  EXPECT_EQ(seen, before) << "newest first, each once, none skipped";
  // 25 events in tens make pages of 10, 10 and 5.
  EXPECT_EQ(pages, 3);
}

// Two batches that differ in user and address, one of them partly aged, so that each filter has
// rows to keep and rows to drop.
TEST_F(OperationsTest, EventFilters) {
  const std::string type = "test_filter_" + tag;
  auto ann = member("ann");
  writeEvents(*pool, type, ann.ID, 4, "192.0.2.10");
  // A second user ID and address, written later, so these two come first in the newest-first
  // results.
  writeEvents(*pool, type, ann.ID + 1000000, 2, "192.0.2.11");
  // Ages n1 of both batches, so the time filters have something on either side of the 24-hour
  // line.
  testsupport::mustExec(*pool,
                        "UPDATE auth_events SET created_at = now() - interval '3 days'"
                        " WHERE type = $1 AND detail = 'n1'",
                        {type});
  auto admin = member("adm");
  const auto now = std::chrono::system_clock::now();
  // The member has no sessions, yet the sign-out is logged, with "0 sessions revoked". A later
  // case finds it by its address.
  ASSERT_TRUE(op.signOutMember(ctx(), {.userID = admin.ID, .IP = "198.51.100.9"}, ann.ID));
  struct Case {
    std::string what;
    auth::admin::EventQuery q;
    std::vector<std::string> details;  // newest first
  };
  // The order follows the event's ID and not its time: in the first case the aged n1 of the second
  // batch still stands before n4 of the first.
  const Case cases[] = {
      {"type", {.type = type}, {"n2", "n1", "n4", "n3", "n2", "n1"}},
      {"member", {.userID = ann.ID, .type = type}, {"n4", "n3", "n2", "n1"}},
      {"ok", {.type = type, .ok = true}, {"n2", "n4", "n2"}},
      {"refused", {.type = type, .ok = false}, {"n1", "n3", "n1"}},
      {"address", {.type = type, .IP = "192.0.2.11"}, {"n2", "n1"}},
      {"from", {.type = type, .from = now - 24h}, {"n2", "n4", "n3", "n2"}},
      {"to", {.type = type, .to = now - 24h}, {"n1", "n1"}},
      {"all at once",
       {.userID = ann.ID, .type = type, .ok = false, .IP = "192.0.2.10", .from = now - 24h},
       {"n3"}},
      {"the console's", {.userID = ann.ID, .IP = "198.51.100.9"}, {"0 sessions revoked"}},
  };
  for (const auto& c : cases) {
    auto p = op.events(ctx(), c.q);
    ASSERT_TRUE(p) << c.what << ": " << p.error().text();
    std::vector<std::string> got;
    for (const auto& e : p->events)
      got.push_back(e.Detail);
    EXPECT_EQ(got, c.details) << c.what;
  }
  auto mine = op.events(ctx(), {.userID = ann.ID, .IP = "198.51.100.9"});
  ASSERT_EQ(mine->events.size(), 1u);
  // The event keeps the two apart: actorID is the admin who acted, UserID the member it was done
  // to.
  EXPECT_EQ(mine->events[0].actorID, admin.ID);
  EXPECT_EQ(mine->events[0].UserID, ann.ID);
  EXPECT_EQ(mine->events[0].Type, "member_signed_out");
  EXPECT_TRUE(mine->events[0].OK);
}

// The whole selection in batches: every row once, newest first, and the first failure of the
// receiver ends the reading with that failure.
TEST_F(OperationsTest, EachEventReadsEverythingInBatches) {
  const std::string type = "test_each_" + tag;
  // 3517 rows, which is not a multiple of 1000, so a last, partly filled batch would be read as
  // well.
  const int n = 3 * 1000 + 517;
  writeEvents(*pool, type, 9, n);
  // last starts at the largest value, so the first event passes the ordering check below.
  std::int64_t count = 0, ok = 0, last = std::numeric_limits<std::int64_t>::max();
  bool ordered = true;
  // after and limit are set to values that would ruin the result if they were used: at most three
  // events, and those below ID 5.
  auto st = op.eachEvent(ctx(), {.type = type, .after = 5, .limit = 3},
                         [&](const auth::admin::AuditEvent& e) -> lib::Status {
                           // A strictly falling ID rules out repeats as well as wrong order;
                           // together with the exact count it shows that no row was skipped.
                           ordered = ordered && e.ID < last;
                           last = e.ID;
                           ++count;
                           ok += e.OK ? 1 : 0;
                           return {};
                         });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(count, n) << "the cursor and limit of the query are not the reader's";
  // The ok events are those with an even number: 3517 / 2 rounds down to 1758.
  EXPECT_EQ(ok, n / 2);
  EXPECT_TRUE(ordered);

  count = 0;
  auto stopped = op.eachEvent(ctx(), {.type = type, .ok = true},
                              [&](const auth::admin::AuditEvent&) -> lib::Status {
                                // 1758 events match, so the failure at the 1200th comes while
                                // there is still more to read.
                                if (++count == 1200) return lib::fail("receiver gone");
                                return {};
                              });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "receiver gone");
  // The receiver is not called again after it fails, and its error comes back unchanged.
  EXPECT_EQ(count, 1200);
}

TEST_F(OperationsTest, InvitePagesByStateWhileInvitesAreWritten) {
  // The unfiltered case lists the invites of the whole table, so they all have to be this test's.
  OwnDatabase db;
  Operator own(db.pool);
  // Returns the token as handed to the invited person, which the next step needs to find the
  // invite's row.
  auto write = [&](const std::string& who, std::chrono::system_clock::duration ttl) {
    auto r = own.createInvite(ctx(), {},
                              {.email = who + "@example.com", .username = who, .validFor = ttl});
    EXPECT_TRUE(r) << r.error().text();
    return r->issued.token;
  };
  write("ann", 1h);
  const std::string used = write("bob", 1h);
  // Marks the invite as used without going through registration. The table is searched by
  // storedForm of the token, not by the token itself.
  testsupport::mustExec(*db.pool,
                        "UPDATE registration_invites SET consumed_at = now() WHERE token = $1",
                        {auth::invite::storedForm(used)});
  // A negative validity is accepted and gives an invite that has already expired, with no need to
  // wait.
  write("cid", -1h);
  write("dan", 1h);
  ASSERT_TRUE(own.revokeInvites(ctx(), {}, "dan@example.com"));
  write("eve", 1h);
  write("fay", 1h);

  struct Case {
    std::optional<auth::admin::InviteState> state;
    std::vector<std::string> names;
  };
  using S = auth::admin::InviteState;
  // The cases build on one another: the unfiltered one runs first and writes gus2 while paging, so
  // the pending case after it expects that name too.
  const Case cases[] = {
      {std::nullopt, {"ann", "bob", "cid", "dan", "eve", "fay"}},
      {S::Pending, {"ann", "eve", "fay", "gus2"}},
      {S::Used, {"bob"}},
      {S::Expired, {"cid"}},
      {S::Revoked, {"dan"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    std::optional<std::int64_t> after;
    int pages = 0;
    do {
      auto p = own.invitesPage(ctx(), {.state = c.state, .after = after, .limit = 2});
      ASSERT_TRUE(p) << p.error().text();
      for (const auto& i : p->invites) {
        names.push_back(i.Username);
        if (c.state) {
          EXPECT_EQ(i.state, *c.state) << i.Username;
        }
      }
      // Runs after the first page of the unfiltered case, when two names have been collected,
      // hence the name gus2.
      if (pages == 0 && !c.state) write("gus" + std::to_string(names.size()), 1h);
      after = p->next;
      ++pages;
    } while (after && pages < 10);
    if (!c.state) {
      EXPECT_EQ(names.back(), "gus2") << "the one written while paging comes last";
      // Checked and taken off, so the rest can be compared with the six invites written
      // beforehand.
      names.pop_back();
    }
    EXPECT_EQ(names, c.names) << (c.state ? std::string(auth::admin::inviteStateText(*c.state))
                                          : "all");
  }
  // Text and state convert both ways for the four states, so a filter written out as text reads
  // back as the same one.
  for (auto s : {S::Pending, S::Used, S::Expired, S::Revoked})
    EXPECT_EQ(auth::admin::parseInviteState(auth::admin::inviteStateText(s)), s);
  // Parsing is exact about case: a capital letter gives no state, not the nearest one.
  EXPECT_EQ(auth::admin::parseInviteState("Pending"), std::nullopt);
}

// The overview of a database of its own, where every row counted is the test's.
TEST_F(OperationsTest, OverviewCountsTheSite) {
  OwnDatabase db;
  // member() creates its users in this pool, so it has to be set before the first call.
  own_ = db.pool;
  Operator own(db.pool);
  auto ann = member(db.pool.get(), "ann");
  member(db.pool.get(), "bob");
  member(db.pool.get(), "cid", auth::MemberStatus::Pending);
  auto dan = member(db.pool.get(), "dan");
  ASSERT_TRUE(own.suspendMember(ctx(), {}, dan.ID));
  // Without a validFor the invite gets the default validity and is still pending, while the next
  // one is already expired. So one pending invite is expected.
  ASSERT_TRUE(own.createInvite(ctx(), {}, {.email = "x@example.com", .username = "xxx"}));
  ASSERT_TRUE(
      own.createInvite(ctx(), {}, {.email = "y@example.com", .username = "yyy", .validFor = -1h}));
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(auth::session::Store(db.pool).Create(
        ctx(), {.ID = lib::crypto::hexEncode(lib::crypto::randomBytes(32)),
                .UserID = ann.ID,
                .CreatedAt = now,
                .ExpiresAt = now + (i == 2 ? -1h : 1h)}));
  }
  // Sign-ins: n per (days ago, type, ok), at noon of that UTC day less a minute for today.
  struct At {
    int daysAgo;
    std::string type;
    bool ok;
    int n;
  };
  // The rows cover what has to be counted and what must not be: both kinds of sign-in, refusals, a
  // day beyond the range, and a registration, which is not a sign-in however well it went.
  const At at[] = {
      {0, "login_finish", true, 3},  {0, "totp_login", true, 1},      {0, "login_finish", false, 2},
      {1, "totp_login", false, 1},   {5, "login_finish", true, 4},    {29, "login_finish", true, 2},
      {31, "login_finish", true, 7}, {0, "register_finish", true, 9},
  };
  // Midnight UTC of the current day, the same boundary that the overview's days are compared with
  // below.
  const auto today = std::chrono::floor<std::chrono::days>(now);
  for (const auto& a : at) {
    // Today's events a second ago; earlier days' at their midday.
    auto when = a.daysAgo == 0 ? now - 1s : today - std::chrono::days(a.daysAgo) + 12h;
    testsupport::mustExec(
        *db.pool,
        "INSERT INTO auth_events (user_id, type, ok, created_at) SELECT $1, $2, $3,"
        " $4::timestamptz FROM generate_series(1, $5)",
        {ann.ID, a.type, a.ok, lib::text::timestampUTC(when), a.n});
  }
  auto o = own.overview(ctx());
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->active, 2);
  EXPECT_EQ(o->pending, 1);
  EXPECT_EQ(o->suspended, 1);
  EXPECT_EQ(o->pendingInvites, 1);
  EXPECT_EQ(o->liveSessions, 2);
  // Yesterday's midday may be more or less than 24 hours ago; today's are within.
  const bool yesterdayWithin = now - (today - std::chrono::days(1) + 12h) < 24h;
  // Three login_finish and one totp_login. The nine registrations would make it 13 if they were
  // counted.
  EXPECT_EQ(o->signIns24h, 4);
  // Yesterday's refusal falls within 24 hours only while it is still before noon UTC, so the
  // expected number depends on when the test runs.
  EXPECT_EQ(o->failed24h, 2 + (yesterdayWithin ? 1 : 0));
  // Day 29's midday is within 30 days; day 31's is not.
  EXPECT_EQ(o->signIns30d, 4 + 4 + 2);
  // Two today and one yesterday.
  EXPECT_EQ(o->failed30d, 3);
  // Days without events are in the list too, so its length is fixed and a day can be found by
  // position.
  ASSERT_EQ(o->days.size(), 30u);
  EXPECT_EQ(o->days.back().day, today);
  EXPECT_EQ(o->days.front().day, today - std::chrono::days(29));
  // The list runs from the oldest day to today, so today is index 29 and the day 29 days ago is
  // index 0.
  auto dayOf = [&](int ago) { return o->days[static_cast<std::size_t>(29 - ago)]; };
  EXPECT_EQ(dayOf(0).signIns, 4);
  EXPECT_EQ(dayOf(0).failed, 2);
  EXPECT_EQ(dayOf(1).failed, 1);
  EXPECT_EQ(dayOf(5).signIns, 4);
  EXPECT_EQ(dayOf(29).signIns, 2);
  // Sums the whole list, so a sign-in counted on a wrong day would show even where no single day
  // is checked: 4 + 2 today, 1 yesterday, 4 on day 5 and 2 on day 29 make 13.
  std::int64_t total = 0;
  for (const auto& d : o->days)
    total += d.signIns + d.failed;
  EXPECT_EQ(total, 4 + 2 + 1 + 4 + 2) << "no other day has any";
}

}  // namespace
}  // namespace admintest
