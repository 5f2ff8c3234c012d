// The admin console's API against the real site and stores: who gets in (everyone else sees an
// unknown path), each change with its audit row and actor, the command line and the console
// leaving the same trail for the same operation, the listings' cursors while rows are added, and
// the audit download's CSV.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "integration/flow_fixture.hpp"

namespace {

using namespace flowtest;
using namespace std::chrono_literals;

// Sent by get and call and looked for by expectActor, so a match in an audit row shows that the
// browser's name was taken from the admin's request.
constexpr const char* kBrowser = "ConsoleTest/1.0 (admin's browser)";

struct Member {
  Person person;
  webauthn_test::SoftAuthenticator key{-7, ""};
  std::string cookie;
  std::int64_t id = 0;
};

std::string sessionIDOf(const std::string& cookie) {
  // The cookie reads name=id.rest. For "sid=abc.xyz" the equals sign is at 3 and the dot at 7, so
  // 3 characters from position 4 are taken: "abc".
  auto eq = cookie.find('=');
  return cookie.substr(eq + 1, cookie.find('.') - eq - 1);
}

// The body of a chunked answer, its framing taken off.
std::string dechunk(const std::string& raw) {
  std::string out;
  std::size_t at = 0;
  while (at < raw.size()) {
    auto eol = raw.find("\r\n", at);
    if (eol == std::string::npos) break;
    // The size is hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" the line ends at 1, 5 bytes are
    // copied from 3, and `at` moves to 1 + 2 + 5 + 2 = 10, the closing zero chunk, which ends the
    // loop.
    std::size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    out += raw.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

// The newest audit event of a type, as the console's reader and the command line left it.
struct EventRow {
  // Empty stands for NULL in the table: no user for an event about an invite, no actor for a
  // change made on the command line.
  std::optional<std::int64_t> userID, actorID;
  std::string detail, ip, userAgent;
  bool ok = false;
};

// Holds one running site for the whole suite, since its tests differ in data and not in settings.
// Tests therefore share the server and its stores, and each makes members of its own through
// member() and admin() instead of counting on an empty database.
class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The change budgets are raised far above what a test spends, so that a 429 never hides the
    // answer under test. ChangesAreBudgetedPerAdmin starts a site of its own for that reason.
    site_ = new FlowSite(
        Env{{"AUTH_RATELIMIT_ACCOUNT_CHANGES", "1000"}, {"AUTH_RATELIMIT_ADMIN_CHANGES", "1000"}});
  }
  static void TearDownTestSuite() {
    // TwoDoorsTest inherits these two functions and the pointer, so the site is started and
    // stopped once for each of the two suites.
    delete site_;
    site_ = nullptr;
  }

  FlowSite& site() { return *site_; }

  // The order matters: a passkey can be enrolled only for an invited person, and signing in needs
  // the passkey. The ID is looked up with lower() because the users table keeps the address in
  // lower case.
  Member member() {
    Member m{.person = site().invite()};
    m.key = site().enrolPasskey(m.person);
    m.cookie = signIn(m);
    m.id =
        site()
            .pool->queryRow(ctx(), "SELECT id FROM users WHERE email = lower($1)", {m.person.email})
            .value()
            .int64(0);
    return m;
  }

  // Opens one more session and returns its cookie without storing it in `m`; a caller who wants
  // call() to use the new session must assign it. Earlier sessions stay open.
  std::string signIn(Member& m) {
    auto begin = site().loginBegin(m.person);
    EXPECT_EQ(begin.status, 200) << begin.body;
    auto done = site().loginFinish(m.person, m.key, begin.body);
    EXPECT_EQ(done.status, 200) << done.body;
    return cookiePair(done.header("Set-Cookie"));
  }

  // Writes the tables directly, so the console and the command line have no part in it. It can be
  // repeated without harm, and it works on a session that is already open: admin() signs in first
  // and grants afterwards.
  void grant(const Member& m, const std::string& role) {
    testsupport::mustExec(*site().pool,
                          "INSERT INTO roles (name) VALUES ($1) ON CONFLICT DO NOTHING", {role});
    testsupport::mustExec(*site().pool,
                          "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles "
                          "WHERE name = $2 ON CONFLICT DO NOTHING",
                          {m.id, role});
  }

  Member admin() {
    Member a = member();
    grant(a, "admin");
    return a;
  }

  // With an empty cookie no Cookie header is sent at all. If no answer comes, the test is marked
  // as failed and an empty response is returned, so the caller's checks fail instead of reading a
  // missing value.
  HttpResponse get(const std::string& target, const std::string& cookie) {
    Headers h = {{"User-Agent", kBrowser}};
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    auto r = site().site().get(target, h);
    EXPECT_TRUE(r) << target;
    return r.value_or(HttpResponse{});
  }

  // The person's own headers go along, which is how the address that expectActor compares reaches
  // the audit row.
  HttpResponse call(const Member& by, const std::string& target, const std::string& body = "{}") {
    return site().post(target, body, by.person, {{"Cookie", by.cookie}, {"User-Agent", kBrowser}});
  }

  std::string api(const Member& m, const std::string& action) {
    return "/admin/api/members/" + std::to_string(m.id) + "/" + action;
  }

  // Moves the session's start into the past in the database, so that a test of the recent sign-in
  // rule need not wait. The cookie itself stays as it is.
  void age(const std::string& cookie, std::chrono::minutes by) {
    testsupport::mustExec(*site().pool,
                          "UPDATE sessions SET created_at = now() - $2::interval WHERE id = $1",
                          {sessionIDOf(cookie), std::to_string(by.count()) + " minutes"});
  }

  // Asks the server and not the sessions table, so it tells whether the cookie still works. No
  // answer counts as not alive.
  bool alive(const std::string& cookie) {
    auto r = site().site().get("/whoami", {{"Cookie", cookie}});
    return r && r->status == 200;
  }

  // Without a user ID this finds the newest event of the type that has no user. IS NOT DISTINCT
  // FROM is needed for that, because in SQL `user_id = NULL` is true for no row.
  std::optional<EventRow> lastEvent(const std::string& type, std::optional<std::int64_t> userID) {
    auto row = site().pool->queryRow(
        ctx(),
        "SELECT user_id, actor_id, detail, ip, user_agent, ok FROM auth_events WHERE type = $1 "
        "AND user_id IS NOT DISTINCT FROM $2 ORDER BY id DESC LIMIT 1",
        {type, userID ? lib::pg::Param(*userID) : lib::pg::Param()});
    if (!row) return std::nullopt;
    EventRow e;
    if (!row->isNull(0)) e.userID = row->int64(0);
    if (!row->isNull(1)) e.actorID = row->int64(1);
    e.detail = row->text(2);
    e.ip = row->text(3);
    e.userAgent = row->text(4);
    e.ok = row->boolean(5);
    return e;
  }

  // The row an admin's change left: theirs as actor, with their address and browser.
  void expectActor(const std::optional<EventRow>& e, const Member& by) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->actorID, by.id);
    EXPECT_EQ(e->ip, by.person.ip);
    EXPECT_EQ(e->userAgent, kBrowser);
    EXPECT_TRUE(e->ok);
  }

  // Read from the table and not through the console, so that a refused or wrongly answered call
  // cannot vouch for itself.
  std::string status(const Member& m) {
    return site()
        .pool->queryRow(ctx(), "SELECT status FROM users WHERE id = $1", {m.id})
        .value()
        .text(0);
  }

  static FlowSite* site_;
};

FlowSite* ConsoleTest::site_ = nullptr;

// ---- who gets in ----

TEST_F(ConsoleTest, AnyoneButAnActiveAdminSeesAnUnknownPath) {
  Member plain = member();
  Member boss = admin();
  Member target = member();
  // What the router answers a signed-in member for a page that does not exist.
  auto unknown = get("/demos/no-such-module-" + testsupport::uniqueSuffix() + "/", plain.cookie);
  // Fixes the reference first. If this page answered anything else, the comparisons below would
  // only show that two wrong answers are alike.
  ASSERT_EQ(unknown.status, 404);
  ASSERT_EQ(unknown.body, "404 page not found\n");
  // Everything but the date: the same fields, the same values, in the same order.
  auto fields = [](const HttpResponse& r) {
    auto out = r.headers;
    std::erase_if(out, [](const auto& f) { return f.first == "Date"; });
    return out;
  };
  // Has the name=id.rest form that sessionIDOf takes apart, but the server never issued it.
  const std::string forged = "sid=" + std::string(64, 'a') + "." + std::string(64, 'b');
  struct Case {
    const char* who;
    std::string cookie;
    std::string method, target;
  };
  // The member exists, so a 404 on these paths cannot come from an unknown ID; it has to come from
  // who is asking.
  const std::string targetOps = "/admin/api/members/" + std::to_string(target.id);
  const Case cases[] = {
      {"no session", "", "GET", "/admin"},
      {"no session", "", "GET", "/admin/api/members"},
      {"no session", "", "POST", targetOps + "/suspend"},
      {"forged cookie", forged, "GET", "/admin/audit"},
      {"member", plain.cookie, "GET", "/admin"},
      {"member", plain.cookie, "GET", "/admin/members/" + std::to_string(target.id)},
      {"member", plain.cookie, "GET", "/admin/api/overview"},
      {"member", plain.cookie, "GET", "/admin/audit.csv"},
      {"member", plain.cookie, "POST", targetOps + "/suspend"},
      {"member", plain.cookie, "POST", "/admin/api/invites"},
      // Paths and methods the console lacks: no 405 with an Allow list to give it away.
      {"member", plain.cookie, "GET", targetOps + "/suspend"},
      {"member", plain.cookie, "DELETE", "/admin/api/invites"},
      {"member", plain.cookie, "GET", "/admin/nothing/here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + ": " + c.method + " " + c.target);
    Headers h = {{"Origin", site().origin()}};
    if (!c.cookie.empty()) h.emplace_back("Cookie", c.cookie);
    // A missing answer becomes an empty response, which fails the status check and is reported
    // under the trace of its case.
    auto r = testsupport::httpRequest(site().site().port, c.method, c.target, h,
                                      c.method == "GET" ? "" : "{}")
                 .value_or(HttpResponse{});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, unknown.body);
    EXPECT_EQ(fields(r), fields(unknown));
  }
  EXPECT_EQ(status(target), "active") << "a refused change changed something";
  // The same paths open for the admin.
  EXPECT_EQ(get("/admin", boss.cookie).status, 200);
  EXPECT_EQ(get("/admin/api/overview", boss.cookie).status, 200);
  // For an admin, too, a path the console lacks is a plain 404; the two checks before it show that
  // the real paths are told apart.
  EXPECT_EQ(get("/admin/nothing/here", boss.cookie).status, 404);
}

TEST_F(ConsoleTest, ChangesNeedARecentSignInAndKeepTheRules) {
  Member boss = admin();
  Member target = member();

  // An 11-minute-old session reads, but changes nothing.
  age(boss.cookie, 11min);
  auto read = get("/admin/api/members/" + std::to_string(target.id), boss.cookie);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(get("/admin/audit", boss.cookie).status, 200);
  // The refusal is a 403 with a hint and not the 404 of a stranger: this caller is known to be an
  // admin and only has to sign in again.
  auto stale = call(boss, api(target, "suspend"));
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.body, "sign in again to continue\n");
  EXPECT_EQ(status(target), "active");
  // Without a fresh session every case below would stop at the recent sign-in check and get 403
  // instead of its own answer.
  boss.cookie = signIn(boss);

  struct Case {
    const char* name;
    std::string target, body;
    int status;
    // Null where only the status is pinned down and the wording is left open.
    const char* answer;
  };
  // None of these calls succeeds, so none changes what a later one finds: the target stays active,
  // which the case of reactivating someone not suspended relies on.
  const Case cases[] = {
      {"self-suspension", api(boss, "suspend"), "{}", 409, "cannot suspend yourself\n"},
      {"unknown member", "/admin/api/members/999999999/suspend", "{}", 404, "member not found\n"},
      {"not a member id", "/admin/api/members/abc/sign-out", "{}", 404, "member not found\n"},
      {"not suspended", api(target, "reactivate"), "{}", 409, "not suspended\n"},
      {"unknown session", api(target, "sessions/revoke"), R"({"handle":"nope"})", 404,
       "session not found\n"},
      {"role both ways", api(target, "roles"), R"({"add":["x"],"remove":["x"]})", 400,
       "role \"x\" is both added and removed\n"},
      {"no role change", api(target, "roles"), R"({})", 400, "add or remove is required\n"},
      {"bad ttl", api(target, "recover"), R"({"ttl":"soon"})", 400, nullptr},
      {"not JSON", api(target, "roles"), "{", 400, "invalid body\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(boss, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.answer != nullptr) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  EXPECT_EQ(status(boss), "active");
}

// Takes "admin" from everyone else for a moment: ctest runs it alone (CMakeLists.txt).
TEST_F(ConsoleTest, LastAdminKeepsTheRole) {
  Member boss = admin();
  Member other = member();
  // Other tests leave admins behind in the same database. They must lose the role first, or the
  // boss would not be the last one and the removal would go through.
  testsupport::mustExec(*site().pool,
                        "DELETE FROM user_roles WHERE role_id = (SELECT id FROM roles WHERE name = "
                        "'admin') AND user_id <> $1",
                        {boss.id});
  auto last = call(boss, api(boss, "roles"), R"({"remove":["admin"]})");
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.body, "cannot remove the last admin\n");
  // With a second admin in place the same request succeeds, so the 409 above was about the count
  // and not about removing one's own role.
  grant(other, "admin");
  auto gone = call(boss, api(boss, "roles"), R"({"remove":["admin"]})");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(get("/admin", boss.cookie).status, 404) << "the role is gone, so is the console";
}

TEST_F(ConsoleTest, ASuspendedAdminIsOutUntilReactivatedAndSignedInAgain) {
  Member boss = admin();
  Member other = admin();
  other.cookie = signIn(other);
  ASSERT_EQ(call(other, api(boss, "suspend")).status, 200);
  EXPECT_EQ(get("/admin", boss.cookie).status, 404);
  EXPECT_EQ(get("/admin/api/overview", boss.cookie).body, "404 page not found\n");
  // Reactivating restores the account but not its sessions, so the old cookie still meets a 404
  // although the member is active again.
  ASSERT_EQ(call(other, api(boss, "reactivate")).status, 200);
  EXPECT_EQ(get("/admin", boss.cookie).status, 404) << "the suspension ended that session";
  // A new sign-in is enough, with no new grant: the role outlived the suspension.
  boss.cookie = signIn(boss);
  EXPECT_EQ(get("/admin/api/overview", boss.cookie).status, 200);
}

TEST_F(ConsoleTest, ChangesAreBudgetedPerAdmin) {
  // A site with a limit of 2, next to the shared one with 1000. The steps of member() and signIn()
  // are written out again because those helpers work on the shared site.
  FlowSite tight(Env{{"AUTH_RATELIMIT_ADMIN_CHANGES", "2"}});
  Person p = tight.invite();
  auto key = tight.enrolPasskey(p);
  auto begin = tight.loginBegin(p);
  auto done = tight.loginFinish(p, key, begin.body);
  std::string cookie = cookiePair(done.header("Set-Cookie"));
  auto id = tight.pool->queryRow(ctx(), "SELECT id FROM users WHERE email = lower($1)", {p.email})
                .value()
                .int64(0);
  // Selects the role from the table, so nothing is inserted unless a role named admin is already
  // there.
  testsupport::mustExec(*tight.pool,
                        "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles "
                        "WHERE name = 'admin' ON CONFLICT DO NOTHING",
                        {id});
  auto revoke = [&] {
    // No invite exists for this address, yet the call answers 200 and uses up budget: the first
    // two pass and the third is refused.
    return tight.post("/admin/api/invites/revoke", R"({"email":"nobody@example.com"})", p,
                      {{"Cookie", cookie}});
  };
  EXPECT_EQ(revoke().status, 200);
  EXPECT_EQ(revoke().status, 200);
  auto refused = revoke();
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.header("Retry-After").empty());
  // Reading is not a change.
  auto r = tight.site().get("/admin/api/overview", {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// ---- each call, its answer, its audit row ----

TEST_F(ConsoleTest, EachChangeAnswersAndLeavesItsRowWithTheAdminAsActor) {
  Member boss = admin();
  Member m = member();
  // Leaves the member with two open sessions: one is ended by its handle below, the other by the
  // sign-out.
  std::string second = signIn(m);

  auto shown = get("/admin/api/members/" + std::to_string(m.id), boss.cookie);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(textAt(shown.body, {"email"}), lib::text::asciiLower(m.person.email));
  EXPECT_EQ(textAt(shown.body, {"status"}), "active");
  auto sessions = at(shown.body, {"sessions"});
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->items.size(), 2u);
  std::string handle;
  // Takes the handle of whichever session is listed first. Which of the two cookies that is stays
  // unknown, so the cookies are checked only after the sign-out, when both must be dead.
  for (const auto& f : sessions->items[0].members) {
    if (f.key == "handle") handle = f.value.string;
  }
  ASSERT_FALSE(handle.empty());

  auto ended = call(boss, api(m, "sessions/revoke"), "{\"handle\":" + str(handle) + "}");
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.body, "{\"status\":\"revoked\"}\n");
  auto e = lastEvent("session_revoked", m.id);
  expectActor(e, boss);
  EXPECT_EQ(e->detail, "ended by an administrator");

  // One of the two sessions was already ended through its handle, so the sign-out finds 2 - 1 = 1
  // to revoke.
  auto out = call(boss, api(m, "sign-out"));
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, "{\"sessions_revoked\":1}\n");
  EXPECT_FALSE(alive(m.cookie));
  EXPECT_FALSE(alive(second));
  e = lastEvent("member_signed_out", m.id);
  expectActor(e, boss);
  EXPECT_EQ(e->detail, "1 session revoked");

  // The sign-out left no session. This new one gives the suspension exactly one to end, which its
  // answer and its audit detail must both report.
  m.cookie = signIn(m);
  auto suspended = call(boss, api(m, "suspend"));
  EXPECT_EQ(suspended.status, 200) << suspended.body;
  EXPECT_EQ(intAt(suspended.body, {"sessions_revoked"}), 1);
  EXPECT_EQ(status(m), "suspended");
  EXPECT_FALSE(alive(m.cookie));
  e = lastEvent("member_suspended", m.id);
  expectActor(e, boss);
  EXPECT_EQ(e->detail, "1 session revoked");
  // A suspended member gets no recovery link, so the reactivation that follows has to come before
  // the link is issued.
  EXPECT_EQ(call(boss, api(m, "recover")).body, "account suspended\n");

  auto back = call(boss, api(m, "reactivate"));
  EXPECT_EQ(back.body, "{\"status\":\"active\"}\n");
  e = lastEvent("member_reactivated", m.id);
  expectActor(e, boss);
  EXPECT_EQ(e->detail, "status active");

  auto link = call(boss, api(m, "recover"), R"({"remove_passkeys":true,"ttl":"2h"})");
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_TRUE(textAt(link.body, {"link"}).starts_with(site().origin() + "/register?recovery="))
      << "the site's origin, not the request's Host (127.0.0.1)";
  EXPECT_FALSE(textAt(link.body, {"expires_at"}).empty());
  e = lastEvent("recovery_issued", m.id);
  expectActor(e, boss);
  // "/register?recovery=" is 19 characters long, so cutting the origin and 19 more from the link
  // leaves the bare token. An empty token would be found at position 0 and fail the check.
  EXPECT_EQ(e->detail.find(textAt(link.body, {"link"}).substr(site().origin().size() + 19)),
            std::string::npos)
      << "never the token";

  // The role has to exist before it can be granted; the last call of this test shows that an
  // unknown one is answered with 400.
  testsupport::mustExec(*site().pool,
                        "INSERT INTO roles (name) VALUES ('console-x') "
                        "ON CONFLICT DO NOTHING");
  auto roles = call(boss, api(m, "roles"), R"({"add":["console-x"]})");
  ASSERT_EQ(roles.status, 200) << roles.body;
  EXPECT_EQ(roles.body.find("\"granted\":[\"console-x\"]") != std::string::npos, true)
      << roles.body;
  e = lastEvent("role_granted", m.id);
  expectActor(e, boss);
  EXPECT_EQ(e->detail, "role console-x");
  roles = call(boss, api(m, "roles"), R"({"remove":["console-x"]})");
  EXPECT_NE(roles.body.find("\"removed\":[\"console-x\"]"), std::string::npos) << roles.body;
  e = lastEvent("role_removed", m.id);
  expectActor(e, boss);
  EXPECT_EQ(e->detail, "role console-x");
  EXPECT_EQ(call(boss, api(m, "roles"), R"({"add":["no-such-role"]})").status, 400);
}

TEST_F(ConsoleTest, InvitesAreCreatedListedAndRevokedAsTheInviteToolDoes) {
  // The address is written in mixed case on purpose: the answer must show it in lower case, and
  // the revocation at the end, sent in mixed case again, must still find the invite.
  Member boss = admin();
  std::string tag = testsupport::uniqueSuffix();
  std::string email = "Console" + tag + "@Example.com";
  std::string username = "cn" + tag.substr(0, 10);
  auto made = call(boss, "/admin/api/invites",
                   "{\"email\":" + str(email) + ",\"username\":" + str(username) +
                       ",\"roles\":[\"admin\"],\"ttl\":\"48h\"}");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(textAt(made.body, {"email"}), lib::text::asciiLower(email));
  EXPECT_EQ(textAt(made.body, {"username"}), username);
  std::string link = textAt(made.body, {"link"});
  ASSERT_TRUE(link.starts_with(site().origin() + "/register?token=")) << link;
  auto e = lastEvent("invite_created", std::nullopt);
  expectActor(e, boss);
  // The first equals sign in the link follows "token", so what comes after it is the token, which
  // must not appear in the audit detail.
  EXPECT_EQ(e->detail.find(link.substr(link.find('=') + 1)), std::string::npos) << "no token";

  // The new invite is on the pending list with its roles; the link's token really works.
  bool listed = false;
  std::optional<std::int64_t> after;
  // The database is shared, so other pending invites may fill the first pages. The loop follows
  // `next` until the user name turns up, the cursor is null or 100 pages have been read.
  for (int pages = 0; pages < 100 && !listed; ++pages) {
    auto list = get("/admin/api/invites?status=pending" +
                        (after ? "&after=" + std::to_string(*after) : std::string()),
                    boss.cookie);
    ASSERT_EQ(list.status, 200) << list.body;
    listed = list.body.find("\"username\":" + str(username)) != std::string::npos;
    auto next = at(list.body, {"next"});
    if (!next || next->kind == lib::json::Node::Kind::Null) break;
    after = std::stoll(std::string(next->raw));
  }
  EXPECT_TRUE(listed);
  auto looked =
      site().site().post("/api/invite", "{\"token\":" + str(link.substr(link.find('=') + 1)) + "}");
  // This request carries no cookie: the token alone has to be enough for the person invited.
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->status, 200) << looked->body;

  struct Case {
    const char* name;
    std::string body;
    const char* answer;  // null: any clear text
  };
  const Case bad[] = {
      {"no e-mail", R"({"username":"someone"})", "email and username are required\n"},
      {"bad user name", R"({"email":"a@example.com","username":"x"})", nullptr},
      {"unknown role", R"({"email":"b@example.com","username":"bbbbbb","roles":["nope-role"]})",
       nullptr},
      {"bad ttl", R"({"email":"c@example.com","username":"cccccc","ttl":"forever"})", nullptr},
      {"negative ttl", R"({"email":"c@example.com","username":"cccccc","ttl":"-1h"})", nullptr},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = call(boss, "/admin/api/invites", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    if (c.answer != nullptr) {
      EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_GT(r.body.size(), 5u);
  }

  // Exactly one invite is revoked, as the address contains this test's own suffix. The refused
  // requests above used other addresses.
  auto revoked = call(boss, "/admin/api/invites/revoke", "{\"email\":" + str(email) + "}");
  EXPECT_EQ(revoked.body, "{\"revoked\":1}\n");
  e = lastEvent("invite_revoked", std::nullopt);
  expectActor(e, boss);
  EXPECT_EQ(e->detail, lib::text::asciiLower(email) + "; 1 invite");
}

// ---- one operation, two doors ----

// Runs the command line on one fresh member and the console on another, then compares what each
// left: the same state, the same event (type and detail, the e-mail aside), actor null vs the
// admin.
class TwoDoorsTest : public ConsoleTest {
 protected:
  struct Door {
    std::vector<std::string> cli;  // EMAIL stands for the member's address
    std::string action, body;      // the console's call on the member
  };

  // Takes the door's two calls, the event type to compare and an optional step that brings both
  // members into the state the operation needs. It returns nothing because the ASSERT macros leave
  // a function with a plain return.
  void compare(const Door& door, const std::string& type,
               const std::function<void(Member&)>& prepare = {}) {
    Member boss = admin();
    // Two members and not one, so that the second operation does not find the work already done.
    // Each has one open session, which makes counts such as "1 session revoked" come out alike.
    Member byShell = member(), byConsole = member();
    if (prepare) {
      prepare(byShell);
      prepare(byConsole);
    }
    std::vector<std::string> args;
    for (const auto& a : door.cli)
      args.push_back(a == "EMAIL" ? byShell.person.email : a);
    auto ran = siteCommand(args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto r = call(boss, api(byConsole, door.action), door.body);
    ASSERT_EQ(r.status, 200) << r.body;

    // Each event is looked up by its own member's ID, so neither door can be credited with the
    // other's row.
    auto shell = lastEvent(type, byShell.id), console = lastEvent(type, byConsole.id);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(console);
    EXPECT_EQ(shell->actorID, std::nullopt);
    EXPECT_EQ(console->actorID, boss.id);
    EXPECT_EQ(shell->detail, console->detail);
    EXPECT_EQ(shell->ok, console->ok);
    // From here on only equality is asked for, and two equally wrong results would pass. What the
    // console's calls must lead to is pinned in
    // EachChangeAnswersAndLeavesItsRowWithTheAdminAsActor.
    EXPECT_EQ(status(byShell), status(byConsole));
    EXPECT_EQ(alive(byShell.cookie), alive(byConsole.cookie));
    // Sorted by name, so the order of granting plays no part. string_agg gives NULL for a member
    // without roles, which coalesce turns into an empty text.
    auto rolesOf = [&](const Member& m) {
      return site()
          .pool
          ->queryRow(ctx(),
                     "SELECT coalesce(string_agg(r.name, ',' ORDER BY r.name), '') FROM "
                     "user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1",
                     {m.id})
          .value()
          .text(0);
    };
    EXPECT_EQ(rolesOf(byShell), rolesOf(byConsole));
    // The number of links, not the links themselves: each door issues its own, and for an
    // operation that issues none both sides are 0.
    auto recoveries = [&](const Member& m) {
      return site()
          .pool->queryRow(ctx(), "SELECT count(*) FROM recovery_links WHERE user_id = $1", {m.id})
          .value()
          .int64(0);
    };
    EXPECT_EQ(recoveries(byShell), recoveries(byConsole));
  }
};

TEST_F(TwoDoorsTest, Suspend) {
  compare({{"members", "suspend", "EMAIL"}, "suspend", "{}"}, "member_suspended");
}

TEST_F(TwoDoorsTest, Reactivate) {
  // Only a suspended member can be reactivated, so both are suspended first through the command
  // line. That leaves an event of another type, which the lookup by type passes over.
  compare({{"members", "reactivate", "EMAIL"}, "reactivate", "{}"}, "member_reactivated",
          [](Member& m) {
            auto r = siteCommand({"members", "suspend", m.person.email});
            ASSERT_EQ(r.status, 0) << r.err;
          });
}

TEST_F(TwoDoorsTest, SignOut) {
  compare({{"members", "sign-out", "EMAIL"}, "sign-out", "{}"}, "member_signed_out");
}

TEST_F(TwoDoorsTest, Recover) {
  // The command's flags and the JSON fields must ask for the same thing, a lifetime of 2h and the
  // removal of TOTP, or the details would differ for the wrong reason.
  compare({{"members", "recover", "EMAIL", "--ttl", "2h", "--remove-totp"},
           "recover",
           R"({"ttl":"2h","remove_totp":true})"},
          "recovery_issued");
}

TEST_F(TwoDoorsTest, GrantRole) {
  // The role must exist before either door can grant it; its name is used by this test alone,
  // which keeps it apart from the roles of the others.
  testsupport::mustExec(*site().pool,
                        "INSERT INTO roles (name) VALUES ('doors-x') ON CONFLICT DO NOTHING");
  compare({{"members", "role", "EMAIL", "--add", "doors-x"}, "roles", R"({"add":["doors-x"]})"},
          "role_granted");
}

TEST_F(TwoDoorsTest, RemoveRole) {
  testsupport::mustExec(*site().pool,
                        "INSERT INTO roles (name) VALUES ('doors-y') ON CONFLICT DO NOTHING");
  // Both members are given the role beforehand, so that each door has something to remove and
  // writes a role_removed event.
  compare(
      {{"members", "role", "EMAIL", "--remove", "doors-y"}, "roles", R"({"remove":["doors-y"]})"},
      "role_removed", [this](Member& m) { grant(m, "doors-y"); });
}

// Invites have no member yet: both doors invite an address each and revoke it again.
TEST_F(TwoDoorsTest, InviteCreateAndRevoke) {
  Member boss = admin();
  std::string tag = testsupport::uniqueSuffix();
  std::string shellEmail = "shell" + tag + "@example.com",
              consoleEmail = "console" + tag + "@example.com";
  // The invite tool is a program of its own, so it is handed the test database explicitly; both
  // doors then write to the same tables. If it has not finished after 30 seconds, the -1 fails the
  // check.
  testsupport::Process invite(
      INVITE_BINARY,
      {"--email", shellEmail, "--username", "sh" + tag.substr(0, 10), "--ttl", "48h", "--role",
       "admin"},
      {{"AUTH_POSTGRES_DSN", testsupport::requireEnv("TEST_POSTGRES_DSN")}, {"TZ", "UTC"}});
  ASSERT_EQ(invite.wait(30s).value_or(-1), 0) << invite.stderrText();
  auto made =
      call(boss, "/admin/api/invites",
           "{\"email\":" + str(consoleEmail) + ",\"username\":" + str("co" + tag.substr(0, 10)) +
               ",\"ttl\":\"48h\",\"roles\":[\"admin\"]}");
  ASSERT_EQ(made.status, 200) << made.body;
  // An invite has no user to search by, so the row is found by the address its detail begins with.
  // Replacing the address with X leaves a text that can be compared with the other door's.
  auto shellRow = site().pool->queryRow(
      ctx(),
      "SELECT actor_id IS NULL, replace(detail, $1, 'X') FROM auth_events WHERE type = "
      "'invite_created' AND detail LIKE $1 || '%' ORDER BY id DESC LIMIT 1",
      {shellEmail});
  auto consoleRow = site().pool->queryRow(
      ctx(),
      "SELECT actor_id, replace(detail, $1, 'X') FROM auth_events WHERE type = 'invite_created' "
      "AND detail LIKE $1 || '%' ORDER BY id DESC LIMIT 1",
      {consoleEmail});
  ASSERT_TRUE(shellRow) << "the invite tool wrote no invite_created event";
  ASSERT_TRUE(consoleRow);
  EXPECT_TRUE(shellRow->boolean(0));
  EXPECT_EQ(consoleRow->int64(0), boss.id);
  // The detail of a new invite also names the user, and that name differs between the doors. The
  // first occurrence becomes U, so what remains must be the same text.
  auto detailOf = [&](std::string d, const std::string& name) {
    auto at = d.find(name);
    if (at != std::string::npos) d.replace(at, name.size(), "U");
    return d;
  };
  EXPECT_EQ(detailOf(shellRow->text(1), "sh" + tag.substr(0, 10)),
            detailOf(consoleRow->text(1), "co" + tag.substr(0, 10)));

  // Creating and revoking go through different programs on the shell side: the invite tool made
  // the invite, the site's own command line takes it back.
  auto ran = siteCommand({"invites", "revoke", shellEmail});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_EQ(call(boss, "/admin/api/invites/revoke", "{\"email\":" + str(consoleEmail) + "}").status,
            200);
  auto revokedShell = site().pool->queryRow(
      ctx(),
      "SELECT actor_id IS NULL, replace(detail, $1, 'X') FROM auth_events WHERE type = "
      "'invite_revoked' AND detail LIKE $1 || '%' ORDER BY id DESC LIMIT 1",
      {shellEmail});
  auto revokedConsole = site().pool->queryRow(
      ctx(),
      "SELECT actor_id, replace(detail, $1, 'X') FROM auth_events WHERE type = 'invite_revoked' "
      "AND detail LIKE $1 || '%' ORDER BY id DESC LIMIT 1",
      {consoleEmail});
  ASSERT_TRUE(revokedShell);
  ASSERT_TRUE(revokedConsole);
  EXPECT_TRUE(revokedShell->boolean(0));
  EXPECT_EQ(revokedConsole->int64(0), boss.id);
  // Only the address had to be replaced in these details, so they are compared without detailOf.
  EXPECT_EQ(revokedShell->text(1), revokedConsole->text(1));
  // Counts the invites of an address that are not revoked. Each door made one, so 0 means that its
  // revocation reached the table and not only the audit log.
  auto pending = [&](const std::string& email) {
    return site()
        .pool
        ->queryRow(ctx(),
                   "SELECT count(*) FROM registration_invites WHERE email = $1 AND "
                   "revoked_at IS NULL",
                   {email})
        .value()
        .int64(0);
  };
  EXPECT_EQ(pending(shellEmail), 0);
  EXPECT_EQ(pending(consoleEmail), 0);
}

// ---- listings ----

// Pages follow their cursor to the end while members are added between pages: no member twice,
// none of those there at the end missing, and the filters hold on every row.
TEST_F(ConsoleTest, MemberPagesMissNothingWhileMembersAreAdded) {
  Member boss = admin();
  // All rows made here start with this prefix, in e-mail and user name alike, so the search keeps
  // out the other members of the shared database.
  std::string prefix = "pg" + testsupport::uniqueSuffix().substr(0, 8);
  // Every third row is pending and the rest are active. The random parts keep the unique-looking
  // columns apart when the function is called again with the same prefix and the same numbers.
  auto add = [&](int n) {
    testsupport::mustExec(
        *site().pool,
        "INSERT INTO users (email, username, username_ci, webauthn_handle, status) SELECT "
        "$1 || '-' || g || '-' || md5(random()::text) || '@example.com', $1 || "
        "md5(random()::text), "
        "lower($1) || md5(random()::text), decode(md5(random()::text), 'hex'), "
        "CASE WHEN g % 3 = 0 THEN 'pending' ELSE 'active' END FROM generate_series(1, $2::int) g",
        {prefix, std::to_string(n)});
  };
  // Of 200 rows the multiples of 3, 66 in all, are pending. With pages of at most 50 that leaves
  // 16 for a second page, and each later batch of 15 adds 5 more.
  add(200);  // pending ones enough for two pages, so that those added land on the second
  for (std::string filter : {std::string(), std::string("&status=pending")}) {
    SCOPED_TRACE(filter);
    std::vector<std::int64_t> seen;
    std::optional<std::int64_t> after;
    for (int page = 0; page < 20; ++page) {
      // The rows are stored with the prefix as it is and searched for in capitals, so a search
      // that minded the case would find nothing. The cast to unsigned char is needed because
      // std::toupper is undefined for negative values.
      std::string upper = prefix;
      for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto r = get("/admin/api/members?q=" + upper + filter +
                       (after ? "&after=" + std::to_string(*after) : std::string()),
                   boss.cookie);
      ASSERT_EQ(r.status, 200) << r.body;
      auto list = at(r.body, {"members"});
      ASSERT_TRUE(list);
      EXPECT_LE(list->items.size(), 50u);
      for (const auto& m : list->items) {
        for (const auto& f : m.members) {
          if (f.key == "id") seen.push_back(std::stoll(std::string(f.value.raw)));
          if (f.key == "status" && !filter.empty()) {
            EXPECT_EQ(f.value.string, "pending");
          }
        }
      }
      if (page == 0) add(15);  // lands behind the cursor, to be found on a later page
      auto next = at(r.body, {"next"});
      ASSERT_TRUE(next);
      // A null cursor marks the last page. The 20 rounds are only a stop against a cursor that
      // never ends, as about 230 rows fill 5 pages.
      if (next->kind == lib::json::Node::Kind::Null) break;
      after = std::stoll(std::string(next->raw));
    }
    // A set drops duplicates, so equal sizes mean that no ID was seen twice.
    std::set<std::int64_t> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "a member listed twice";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Read after the walk, so the 15 members added behind the first page are part of what is
    // expected. The list runs by ascending ID, and new rows get higher IDs, so the walk must still
    // have reached them.
    auto want = site().pool->query(
        ctx(),
        "SELECT id FROM users WHERE email LIKE $1 || '%' AND ($2 = '' OR status = 'pending') "
        "ORDER BY id",
        {prefix, filter.empty() ? "" : "pending"});
    ASSERT_TRUE(want);
    std::vector<std::int64_t> ids;
    for (const auto& row : want->rows)
      ids.push_back(row.int64(0));
    EXPECT_EQ(seen.size(), ids.size());
    EXPECT_EQ(seen, ids);
  }
  // An unknown status is refused; ignoring it would show the unfiltered list as if it were the
  // answer.
  auto bad = get("/admin/api/members?status=gone", boss.cookie);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "status must be active, pending or suspended\n");
}

TEST_F(ConsoleTest, AuditPagesMissNothingWhileEventsAreAddedAndFiltersHold) {
  Member boss = admin();
  // A made-up user ID between 900000000 and 989999999, drawn from the unique suffix read in base
  // 36. No such user has to exist, and the CSV test draws from 800000000 to 889999999, so the two
  // never meet.
  const std::int64_t subject =
      900000000 + std::stoll(testsupport::uniqueSuffix().substr(0, 6), nullptr, 36) % 90000000;
  // Type, result and address follow from the row number by different divisors (2, 3 and 4), so
  // each filter cuts the rows differently.
  auto add = [&](int n) {
    testsupport::mustExec(*site().pool,
                          "INSERT INTO auth_events (user_id, type, ok, detail, ip) SELECT $1, "
                          "CASE WHEN g % 2 = 0 THEN 'totp_login' ELSE 'passkey_login' END, "
                          "g % 3 <> 0, 'n' || g, '192.0.2.' || (g % 4) FROM generate_series(1, "
                          "$2::int) g",
                          {subject, std::to_string(n)});
  };
  // With at most 100 events on a page, 250 fill two pages and leave 50 for a third, so the cursor
  // is used twice.
  add(250);
  const std::string base = "/admin/api/audit?user_id=" + std::to_string(subject);
  std::vector<std::int64_t> seen;
  std::optional<std::int64_t> after, first;
  for (int page = 0; page < 10; ++page) {
    auto r = get(base + (after ? "&after=" + std::to_string(*after) : std::string()), boss.cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    auto list = at(r.body, {"events"});
    ASSERT_TRUE(list);
    EXPECT_LE(list->items.size(), 100u);
    for (const auto& e : list->items) {
      for (const auto& f : e.members) {
        if (f.key == "id") seen.push_back(std::stoll(std::string(f.value.raw)));
      }
    }
    // Remembers the newest event of the first page. Whatever is added later has a higher ID and
    // does not belong to this walk.
    if (!first && !seen.empty()) first = seen.front();
    add(30);  // newer than the cursor: never on a later page
    auto next = at(r.body, {"next"});
    ASSERT_TRUE(next);
    if (next->kind == lib::json::Node::Kind::Null) break;
    after = std::stoll(std::string(next->raw));
  }
  ASSERT_TRUE(first);
  std::set<std::int64_t> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size());
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "newest first";
  // Unlike the member list, this one runs from new to old, so rows added during the walk must stay
  // out. The bound on the first ID seen leaves them out of the expected list too.
  auto want = site().pool->query(
      ctx(), "SELECT id FROM auth_events WHERE user_id = $1 AND id <= $2 ORDER BY id DESC",
      {subject, *first});
  ASSERT_TRUE(want);
  std::vector<std::int64_t> ids;
  for (const auto& row : want->rows)
    ids.push_back(row.int64(0));
  EXPECT_EQ(seen, ids);

  // Every filter at once, on a page of its own.
  auto filtered = get(base + "&type=totp_login&ok=false&ip=192.0.2.2", boss.cookie);
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  auto events = at(filtered.body, {"events"});
  ASSERT_TRUE(events);
  // The rows that pass are even, divisible by 3 and leave 2 when divided by 4: 6, 18, 30 and so
  // on. The 250 hold 21 of them and each batch of 30 holds 3.
  auto count = site().pool->queryRow(ctx(),
                                     "SELECT count(*) FROM auth_events WHERE user_id = $1 AND "
                                     "type = 'totp_login' AND NOT ok AND ip = '192.0.2.2'",
                                     {subject});
  // The page shows at most 100 events while the count has no limit, hence the smaller of the two.
  EXPECT_EQ(static_cast<std::int64_t>(events->items.size()),
            std::min<std::int64_t>(count->int64(0), 100));
  for (const auto& e : events->items) {
    for (const auto& f : e.members) {
      if (f.key == "type") {
        EXPECT_EQ(f.value.string, "totp_login");
      }
      if (f.key == "ok") {
        EXPECT_EQ(f.value.raw, "false");
      }
      if (f.key == "ip") {
        EXPECT_EQ(f.value.string, "192.0.2.2");
      }
      if (f.key == "actor_id") {
        // The rows were inserted without an actor, which has to appear as a JSON null and not as 0
        // or an empty text.
        EXPECT_EQ(f.value.kind, lib::json::Node::Kind::Null);
      }
    }
  }

  struct Bad {
    std::string query;
    const char* answer;
  };
  const Bad bad[] = {
      {"user_id=abc", "user_id must be a positive whole number\n"},
      {"user_id=-4", "user_id must be a positive whole number\n"},
      {"ok=yes", "ok must be true or false\n"},
      {"from=yesterday",
       "from must be a date (2026-03-01) or an RFC 3339 time (2026-03-01T12:00:00Z)\n"},
      {"from=2026-03-02&to=2026-03-01", "from must be before to\n"},
      {"after=0", "after must be a positive whole number\n"},
  };
  for (const auto& b : bad) {
    // The listing and the download must refuse the same query with the same words. The download
    // has to do so before it starts sending rows, since the status cannot be changed afterwards.
    for (std::string path : {"/admin/api/audit?", "/admin/audit.csv?"}) {
      auto r = get(path + b.query, boss.cookie);
      EXPECT_EQ(r.status, 400) << path << b.query;
      EXPECT_EQ(r.body, b.answer) << path << b.query;
    }
  }
}

// The download: the header line, RFC 4180 quoting, formula-looking text made inert, the filters
// of the listing, a line per event.
TEST_F(ConsoleTest, AuditCsvQuotesDisarmsAndFilters) {
  Member boss = admin();
  const std::int64_t subject =
      800000000 + std::stoll(testsupport::uniqueSuffix().substr(0, 6), nullptr, 36) % 90000000;
  // Each row carries its own difficulty: a comma, quotes and a leading equals sign in the first, a
  // line break and a leading dash in the second, a leading at sign and plus in the third.
  testsupport::mustExec(
      *site().pool,
      "INSERT INTO auth_events (user_id, type, ok, detail, ip, user_agent, created_at) VALUES "
      "($1, 'passkey_login', true, '=HYPERLINK(\"http://x\")', '198.51.100.1', 'UA, with "
      "\"quotes\"', "
      "'2030-01-02T03:04:05Z'), "
      "($1, 'totp_login', false, E'two\\nlines', '198.51.100.2', '-dash', '2030-01-03T00:00:00Z'), "
      "($1, 'totp_login', true, '@at', '198.51.100.2', '+plus', '2030-01-04T00:00:00Z')",
      {subject});
  auto ids = site().pool->query(ctx(), "SELECT id FROM auth_events WHERE user_id = $1 ORDER BY id",
                                {subject});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->rows.size(), 3u);
  // Numbers the rows from the oldest: id(0) is the first one inserted and id(2) the last, which
  // the download lists first.
  auto id = [&](int i) { return std::to_string(ids->rows[i].int64(0)); };

  auto r = get("/admin/audit.csv?user_id=" + std::to_string(subject), boss.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(r.header("Content-Disposition").find("attachment"), std::string::npos);
  // The raw answer still has its chunk sizes in it when the server sends it in chunks; they must
  // be removed before the text can be compared byte by byte.
  std::string body = r.header("Transfer-Encoding") == "chunked" ? dechunk(r.body) : r.body;
  const std::string s = std::to_string(subject);
  // Text that starts with =, +, - or @ gets an apostrophe in front. Quotes surround a cell only if
  // it has a comma, a quote or a line break, inner quotes are doubled, and the apostrophe goes
  // inside them. The missing actor is the empty cell between two commas.
  EXPECT_EQ(body, "id,created_at,user_id,actor_id,type,ok,ip,user_agent,detail\r\n" + id(2) +
                      ",2030-01-04T00:00:00Z," + s +
                      ",,totp_login,true,198.51.100.2,'+plus,'@at\r\n" + id(1) +
                      ",2030-01-03T00:00:00Z," + s +
                      ",,totp_login,false,198.51.100.2,'-dash,\"two\nlines\"\r\n" + id(0) +
                      ",2030-01-02T03:04:05Z," + s +
                      ",,passkey_login,true,198.51.100.1,\"UA, with \"\"quotes\"\"\","
                      "\"'=HYPERLINK(\"\"http://x\"\")\"\r\n");

  struct Filter {
    std::string query;
    std::vector<int> rows;  // newest first
  };
  // `from` is inclusive and `to` is not: row 1 lies exactly on midnight, so it is in when `from`
  // names that day and out when `to` does. In the last case 04:00 at +01:00 is 03:00 UTC, just
  // before row 0 at 03:04:05. Its plus sign is written %2B because a bare + in a query can be read
  // as a space.
  const Filter filters[] = {
      {"&ok=false", {1}},
      {"&type=totp_login", {2, 1}},
      {"&ip=198.51.100.1", {0}},
      {"&from=2030-01-03", {2, 1}},
      {"&to=2030-01-03T00:00:00Z", {0}},
      {"&from=2030-01-02T04:00:00%2B01:00&to=2030-01-04", {1, 0}},
  };
  for (const auto& f : filters) {
    auto got = get("/admin/audit.csv?user_id=" + s + f.query, boss.cookie);
    ASSERT_EQ(got.status, 200) << f.query;
    std::string text = got.header("Transfer-Encoding") == "chunked" ? dechunk(got.body) : got.body;
    std::vector<std::string> firstCells;
    // Starts behind the header line. From each row only the text up to the first comma is kept,
    // which is the event's ID and enough to tell which rows passed the filter and in what order.
    std::size_t at = text.find("\r\n") + 2;
    while (at < text.size()) {
      firstCells.push_back(text.substr(at, text.find(',', at) - at));
      // Rows end in CRLF; a quoted line break inside a cell is a bare LF.
      at = text.find("\r\n", at) + 2;
    }
    std::vector<std::string> want;
    for (int i : f.rows)
      want.push_back(id(i));
    EXPECT_EQ(firstCells, want) << f.query;
  }
}

}  // namespace
