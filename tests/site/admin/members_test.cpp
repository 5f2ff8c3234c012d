// `site members` against the test database: what the operator sees and what each command
// changes.

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "auth/internal/audit/audit.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"

namespace admintest {
namespace {

// Runs the member commands against the test database and checks three things: what the operator
// reads, what the stores hold afterwards, and which audit events were left. A test builds an
// account with member() and session(), calls a command through site(), then looks at the result
// with status(), liveSessions() and events(), which read the database and not the command's own
// report. The database may hold other members, so listings are searched by address with lineFor,
// and addresses and role names carry the tag.
class MembersTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  auth::user::StorePtr users = auth::user::NewStore(pool);
  auth::session::StorePtr sessions = auth::session::NewStore(pool);
  // The command connects by this DSN while the stores and the direct SQL go through the pool; both
  // must lead to the same database, or the command would not find the accounts made here.
  std::string dsn = testsupport::requireEnv("TEST_POSTGRES_DSN");
  // GoogleTest builds a new fixture object for each test, so every test gets a tag of its own and
  // can use names such as "ann" again.
  std::string tag = testsupport::uniqueSuffix();

  Outcome site(std::vector<std::string> args) { return runSite(args, envFor(dsn)); }

  // Creates an account in the wanted status. A new account starts as pending, so only another
  // status needs the second write, and the returned copy, made before that write, has its Status
  // set by hand. Tests compare output with the Email and Username of this copy, not with the text
  // they passed in.
  auth::user::User member(const std::string& local, const std::string& status) {
    auto u = users->Create(ctx(), local + tag + "@Example.com", local + tag.substr(0, 8));
    EXPECT_TRUE(u) << u.error().text();
    if (status != "pending") {
      EXPECT_TRUE(users->SetStatus(ctx(), u->ID, auth::storedMemberStatus(status)));
    }
    u->Status = auth::storedMemberStatus(status);
    return *u;
  }

  // A negative life gives a session that has already expired. CreatedAt lies an hour back so that
  // even then the expiry comes after the creation: with a life of -5 s the session lasted 59
  // minutes and 55 seconds. A revoked session is first created live and then revoked through the
  // store.
  void session(std::int64_t userID, std::chrono::seconds life, bool revoked = false) {
    auto now = std::chrono::system_clock::now();
    auth::session::Session s{.ID = lib::crypto::hexEncode(lib::crypto::randomBytes(32)),
                             .UserID = userID,
                             .CreatedAt = now - std::chrono::hours(1),
                             .ExpiresAt = now + life,
                             .IP = "192.0.2.7",
                             .UserAgent = "TestBrowser/1"};
    ASSERT_TRUE(sessions->Create(ctx(), s));
    if (revoked) {
      ASSERT_TRUE(sessions->Revoke(ctx(), s.ID));
    }
  }

  // Asks the store, which leaves out expired and revoked sessions. A failed query gives -1, so it
  // cannot pass for the 0 expected after a sweep.
  std::int64_t liveSessions(std::int64_t userID) {
    auto rows = sessions->listLive(ctx(), userID);
    return rows ? static_cast<std::int64_t>(rows->size()) : -1;
  }

  std::string status(std::int64_t id) {
    return std::string(auth::statusText(users->Get(ctx(), id).value().Status));
  }

  // The detail of the user's events of this type, oldest first, with the agent that wrote them.
  std::vector<std::string> events(std::int64_t userID, const std::string& type) {
    // Each event becomes "detail / agent / ip". The commands record no address, so their events
    // end in " / " with nothing after it. Events with ok false are left out, and ordering by id
    // keeps the order of writing.
    auto rows = pool->query(ctx(),
                            "SELECT detail || ' / ' || user_agent || ' / ' || ip FROM auth_events"
                            " WHERE user_id = $1 AND type = $2 AND ok ORDER BY id",
                            {userID, type});
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : rows->rows)
        out.push_back(r.text(0));
    }
    return out;
  }

  // Gives the first line that contains the text, or an empty string, which tests also use to check
  // that a member is not listed.
  std::string lineFor(const std::string& out, const std::string& needle) {
    for (const auto& l : lines(out)) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return "";
  }
};

TEST_F(MembersTest, ListAndShowWhatTheAccountHolds) {
  auto ann = member("ann", "active");
  ASSERT_TRUE(users->AssignRole(ctx(), ann.ID, "player"));
  // The aaguid is kept as 16 raw bytes; the commands print it as hex in dashed groups or replace
  // it with the name of the authenticator.
  lib::webauthn::Credential key{.id = lib::crypto::randomBytes(16),
                                .publicKey = "k",
                                .aaguid = std::string("\xea\x9b\x8d\x66\x4d\x01\x1d\x21"
                                                      "\x3c\xe4\xb6\xb4\x8c\xb5\x75\xd4",
                                                      16)};
  ASSERT_TRUE(users->AddCredential(ctx(), ann.ID, key));
  // A model the name list does not know.
  lib::webauthn::Credential other{
      .id = lib::crypto::randomBytes(16), .publicKey = "k", .aaguid = std::string(16, '\x5a')};
  ASSERT_TRUE(users->AddCredential(ctx(), ann.ID, other));
  // Written by SQL as already verified, which is what makes authenticator_app true in the listing
  // below.
  testsupport::mustExec(*pool,
                        "INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, 'x', "
                        "true)",
                        {ann.ID});
  ASSERT_TRUE(users->UpdateLastLogin(ctx(), ann.ID));
  // One live, one revoked and one expired session: the account view must count and show the first
  // alone.
  session(ann.ID, std::chrono::hours(2));
  session(ann.ID, std::chrono::hours(3), /*revoked=*/true);
  session(ann.ID, -std::chrono::seconds(5));
  auto bob = member("bob", "pending");

  auto json = site({"members", "list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The whole line is matched, with the keys in alphabetical order, so an added or renamed key
  // fails here. Only the time of the last sign-in is left to a pattern.
  EXPECT_TRUE(std::regex_match(
      lineFor(json.out, ann.Email),
      std::regex(
          R"(\{"authenticator_app":true,"email":")" + ann.Email + R"(","id":)" +
          std::to_string(ann.ID) +
          R"(,"last_sign_in":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","passkeys":2,"roles":\["player"\],"status":"active","username":")" +
          ann.Username + R"("\})")))
      << json.out;
  // Nothing varies for an account that has never signed in, so the line is compared as exact text,
  // with null for the missing time and an empty list of roles.
  EXPECT_EQ(lineFor(json.out, bob.Email),
            R"({"authenticator_app":false,"email":")" + bob.Email + R"(","id":)" +
                std::to_string(bob.ID) +
                R"(,"last_sign_in":null,"passkeys":0,"roles":[],"status":"pending","username":")" +
                bob.Username + R"("})");

  auto text = site({"members", "list", "--status", "pending"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(lineFor(text.out, ann.Email), "") << "filtered by status";
  // The text form of the same gaps: "never" for no sign-in, "no" for no authenticator app and "-"
  // for no roles.
  EXPECT_EQ(lineFor(text.out, bob.Email),
            std::to_string(bob.ID) + "  " + bob.Email + "  " + bob.Username +
                "  pending  passkeys=0  app=no  last_sign_in=never  roles=-");
  auto active = site({"members", "list", "--status", "active"});
  EXPECT_TRUE(lineFor(active.out, ann.Email).ends_with("  roles=player")) << active.out;

  // The address is typed with its first part in capitals, and the account must be found all the
  // same.
  auto show = site({"members", "show", "ANN" + tag + "@example.com", "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  ASSERT_EQ(lines(show.out).size(), 1u) << show.out;
  const std::string& o = show.out;
  EXPECT_NE(o.find(R"("roles":["player"])"), std::string::npos) << o;
  EXPECT_NE(o.find(R"("authenticator_app":true)"), std::string::npos) << o;
  EXPECT_NE(o.find(R"({"aaguid":"ea9b8d66-4d01-1d21-3ce4-b6b48cb575d4",)"
                   R"("authenticator":"Google Password Manager",)"),
            std::string::npos)
      << o;
  // For an unknown model the JSON form gives an empty name beside the AAGUID, while the text form
  // further down falls back to "Passkey".
  EXPECT_NE(o.find(R"({"aaguid":"5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a","authenticator":"",)"),
            std::string::npos)
      << o;
  // A passkey that was only registered has no time of last use.
  EXPECT_NE(o.find(R"("last_used_at":null)"), std::string::npos) << o;
  // Only the live session, and never its whole id.
  EXPECT_TRUE(std::regex_search(
      o,
      std::regex(
          R"("sessions":\[\{"created_at":"[^"]+","expires_at":"[^"]+","id_prefix":"[0-9a-f]{8}","ip":"192\.0\.2\.7","user_agent":"TestBrowser/1"\}\])")))
      << o;

  auto showText = site({"members", "show", ann.Email});
  ASSERT_EQ(showText.status, 0) << showText.err;
  EXPECT_NE(showText.out.find("status:       active\nroles:        player\n"), std::string::npos)
      << showText.out;
  EXPECT_NE(showText.out.find("\nsessions:     1 live\n"), std::string::npos) << showText.out;
  // Passkeys by the authenticator's name, never by the raw AAGUID.
  const std::string keyLine =
      lineFor(showText.out, lib::crypto::base64UrlEncode(key.id).substr(0, 16));
  // The line is found by the first 16 characters of the key's id in base64url, which stand for its
  // first 12 bytes.
  EXPECT_NE(keyLine.find("  Google Password Manager  added "), std::string::npos) << showText.out;
  const std::string otherLine =
      lineFor(showText.out, lib::crypto::base64UrlEncode(other.id).substr(0, 16));
  EXPECT_NE(otherLine.find("  Passkey  added "), std::string::npos) << showText.out;
  EXPECT_EQ(showText.out.find("5a5a5a5a"), std::string::npos) << showText.out;
}

// Where text a member chose or sent (the user name, a browser's user agent, a passkey's name in
// the audit trail) holds control characters, and where the first raw one is: C0 other than the
// line ends printLine writes, DEL, and C1 (U+0080..U+009F, 0xC2 0x80..0x9F in UTF-8).
std::string firstRawControl(const std::string& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and pass
    // for one below 0x20.
    const auto b = static_cast<unsigned char>(out[i]);
    // C1 is recognised by both bytes together, since 0x80 to 0x9F also occur as the second byte of
    // ordinary letters: U+00DF is 0xC3 0x9F. The length is checked first, so a 0xC2 at the very
    // end reads nothing past the text.
    const bool c1 = b == 0xC2 && i + 1 < out.size() &&
                    static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(out[i + 1]) <= 0x9F;
    // The newline is the one exception below 0x20; a tab or a carriage return is reported.
    if ((b < 0x20 && b != '\n') || b == 0x7F || c1) {
      return "byte " + std::to_string(b) + " at " + std::to_string(i) + " in " +
             lib::text::quote(out);
    }
  }
  // Empty means that none was found. Callers compare with "", so a failing test prints the byte
  // and its position.
  return "";
}

// A passkey renamed to retitle the operator's terminal, a user agent that clears the screen
// (ESC and the one-byte C1 form of CSI), a user name with a colour change: every listing shows
// them escaped, and the JSON form as JSON escapes, with no raw control byte in either.
TEST_F(MembersTest, MemberTextReachesTheTerminalEscaped) {
  auto ann = member("esc", "active");
  // Set by SQL so that the row holds the escape byte without passing through the user store.
  // ann.Username keeps the old name, and the checks below add the escaped ending to it.
  const std::string name = ann.Username + "\x1b[31m";
  testsupport::mustExec(*pool, "UPDATE users SET username = $2 WHERE id = $1", {ann.ID, name});
  auto now = std::chrono::system_clock::now();
  // The user agent is written as two literals because a hex escape takes in every hex digit that
  // follows: joined, \x9b and the 1 after it would be read as one number.
  ASSERT_TRUE(sessions->Create(
      ctx(), auth::session::Session{.ID = lib::crypto::hexEncode(lib::crypto::randomBytes(32)),
                                    .UserID = ann.ID,
                                    .CreatedAt = now,
                                    .ExpiresAt = now + std::chrono::hours(1),
                                    .IP = "192.0.2.9",
                                    .UserAgent = "Evil/1\x1b[2J\xc2\x9b"
                                                 "1;1H\x7f"}));
  // The detail holds a real ESC and a real BEL, and then a backslash followed by the letters x1b.
  // The output must keep the two kinds apart.
  ASSERT_TRUE(auth::audit::write(ctx(), *pool,
                                 {.UserID = ann.ID,
                                  .Type = "passkey_renamed",
                                  .OK = true,
                                  .Detail = "key\x1b]0;TITLE\x07 C:\\x1b",
                                  .IP = "192.0.2.9",
                                  .UserAgent = "Evil/1"}));

  auto show = site({"members", "show", ann.Email});
  ASSERT_EQ(show.status, 0) << show.err;
  // Checks the whole output, so a raw byte in a field that is not compared below fails too.
  EXPECT_EQ(firstRawControl(show.out), "");
  EXPECT_NE(show.out.find("username:     " + ann.Username + "\\x1b[31m\n"), std::string::npos)
      << lib::text::quote(show.out);
  EXPECT_NE(show.out.find("  192.0.2.9  Evil/1\\x1b[2J\\u009b1;1H\\x7f\n"), std::string::npos)
      << lib::text::quote(show.out);
  // A backslash of the text itself is doubled: it cannot pass for an escape.
  EXPECT_NE(show.out.find("  passkey_renamed  ok  key\\x1b]0;TITLE\\x07 C:\\\\x1b  192.0.2.9\n"),
            std::string::npos)
      << lib::text::quote(show.out);

  auto list = site({"members", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(firstRawControl(list.out), "");
  // The listing prints the name in a row of its own, so it is checked apart from the account view.
  EXPECT_NE(lineFor(list.out, ann.Email).find("  " + ann.Username + "\\x1b[31m  active  "),
            std::string::npos)
      << lib::text::quote(list.out);

  auto json = site({"members", "show", ann.Email, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(firstRawControl(json.out), "");
  EXPECT_NE(json.out.find(R"("detail":"key\u001b]0;TITLE\u0007 C:\\x1b")"), std::string::npos)
      << lib::text::quote(json.out);
  // JSON itself demands escapes only below U+0020; DEL and the C1 character must be escaped here
  // as well, because the output may go straight to a terminal.
  EXPECT_NE(json.out.find(R"("user_agent":"Evil/1\u001b[2J\u009b1;1H\u007f")"), std::string::npos)
      << lib::text::quote(json.out);
  EXPECT_NE(json.out.find(R"("username":")" + ann.Username + R"(\u001b[31m")"), std::string::npos)
      << lib::text::quote(json.out);
}

TEST_F(MembersTest, SuspendRevokesSessionsAndReactivateRestoresTheStatus) {
  auto ann = member("ann", "active");
  session(ann.ID, std::chrono::hours(2));
  session(ann.ID, std::chrono::hours(2));
  session(ann.ID, -std::chrono::seconds(5));  // expired: not counted

  auto s = site({"members", "suspend", ann.Email});
  ASSERT_EQ(s.status, 0) << s.err;
  // The command reports 2 of the 3 sessions, as the expired one was no longer live.
  EXPECT_EQ(s.out, "suspended " + ann.Email + "; 2 sessions revoked\n");
  EXPECT_EQ(status(ann.ID), "suspended");
  EXPECT_EQ(liveSessions(ann.ID), 0);
  EXPECT_EQ(events(ann.ID, "member_suspended"),
            std::vector<std::string>{"2 sessions revoked / site members (operator) / "});

  // Activation after an enrolment must not lift the suspension.
  ASSERT_TRUE(users->SetStatus(ctx(), ann.ID, auth::MemberStatus::Active));
  // SetStatus reports success and yet the status stays: a suspension ends through reactivate, not
  // through a later activation.
  EXPECT_EQ(status(ann.ID), "suspended");

  auto list = site({"members", "list", "--status", "suspended"});
  EXPECT_NE(list.out.find("  " + ann.Email + "  "), std::string::npos) << list.out;

  // No session is issued to a suspended member any more; one issued in a race with the sweep of
  // an older version may still be there, and a second suspend sweeps it.
  auth::session::Session late{
      .ID = lib::crypto::hexEncode(lib::crypto::randomBytes(32)),
      .UserID = ann.ID,
      .CreatedAt = std::chrono::system_clock::now(),
      .ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(1)};
  // The store turns the session down with an error of its own kind, so the row has to be inserted
  // by SQL to stand for one that slipped in.
  auto refused = sessions->Create(ctx(), late);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(lib::is(refused.error(), auth::session::ErrSuspended)) << refused.error().text();
  testsupport::mustExec(*pool,
                        "INSERT INTO sessions (id, user_id, expires_at) VALUES ($1, $2,"
                        " now() + interval '1 hour')",
                        {late.ID, ann.ID});
  auto again = site({"members", "suspend", ann.Email, "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  // Suspending again is no error: was_suspended tells the operator that the status did not change,
  // and the count shows the one session swept this time.
  EXPECT_EQ(again.out, R"({"email":")" + ann.Email +
                           R"(","sessions_revoked":1,"status":"suspended","was_suspended":true})"
                           "\n");

  auto r = site({"members", "reactivate", ann.Email});
  ASSERT_EQ(r.status, 0) << r.err;
  // The command names the status it went back to, because that depends on the account: active
  // here, pending for bob below.
  EXPECT_EQ(r.out, "reactivated " + ann.Email + " (status active)\n");
  EXPECT_EQ(status(ann.ID), "active");
  EXPECT_EQ(events(ann.ID, "member_reactivated"),
            std::vector<std::string>{"status active / site members (operator) / "});
  // The shell names no actor: the same trail as the console's, the actor apart.
  auto acted = pool->queryRow(
      ctx(), "SELECT count(*) FROM auth_events WHERE user_id = $1 AND actor_id IS NOT NULL",
      {ann.ID});
  ASSERT_TRUE(acted);
  // Counts over all of the member's events, so neither the suspensions nor the reactivation may
  // carry an actor.
  EXPECT_EQ(acted->int64(0), 0);
  // Unlike a second suspend, a second reactivate is refused, and the message gives the current
  // status.
  auto twice = site({"members", "reactivate", ann.Email});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "site members reactivate: " + ann.Email +
                           " is not suspended (status "
                           "active)\n");

  // A pending account goes back to pending, not straight to active.
  auto bob = member("bob", "pending");
  ASSERT_EQ(site({"members", "suspend", bob.Email}).status, 0);
  auto back = site({"members", "reactivate", bob.Email, "--json"});
  EXPECT_EQ(back.out, R"({"email":")" + bob.Email +
                          R"(","status":"pending"})"
                          "\n");
  EXPECT_EQ(status(bob.ID), "pending");
}

TEST_F(MembersTest, SignOutCountsLiveSessions) {
  auto ann = member("ann", "active");
  session(ann.ID, std::chrono::hours(2));
  session(ann.ID, std::chrono::hours(2));
  session(ann.ID, std::chrono::hours(2));
  // Already revoked, so it must not be counted: four sessions are made and three are reported.
  session(ann.ID, std::chrono::hours(2), /*revoked=*/true);
  auto out = site({"members", "sign-out", ann.Email});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "3 sessions revoked\n");
  EXPECT_EQ(liveSessions(ann.ID), 0);
  EXPECT_EQ(status(ann.ID), "active") << "signing out changes nothing else";
  // Having nothing to revoke is still a success, reported as 0.
  auto none = site({"members", "sign-out", ann.Email, "--json"});
  EXPECT_EQ(none.out, R"({"email":")" + ann.Email +
                          R"(","sessions_revoked":0})"
                          "\n");
  // Both runs leave an event, even the one that found no session, so the trail shows each time the
  // command was used.
  EXPECT_EQ(events(ann.ID, "member_signed_out"),
            (std::vector<std::string>{"3 sessions revoked / site members (operator) / ",
                                      "0 sessions revoked / site members (operator) / "}));
}

// Roles granted and taken away in one step, each change with its audit event; what would change
// nothing is reported and leaves no event; one name that is no role refuses the whole step.
TEST_F(MembersTest, RoleGrantsAndRemovesAllOrNothing) {
  // The tagged names sort as beta, mods, player, which is the order expected wherever several held
  // roles are read back.
  const std::string mods = "mods-" + tag, beta = "beta-" + tag;
  for (const auto& r : {mods, beta}) {
    testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ($1)", {r});
  }
  auto ann = member("ann", "active");
  ASSERT_TRUE(users->AssignRole(ctx(), ann.ID, "player"));
  // Reads the roles from the store at each call, so it shows what was written and not what the
  // command claims. No list at all counts as no roles.
  auto held = [&] {
    return users->Roles(ctx(), ann.ID).value().value_or(std::vector<std::string>{});
  };

  auto text =
      site({"members", "role", ann.Email, "--add", mods, "--add", "player", "--remove", beta});
  ASSERT_EQ(text.status, 0) << text.err;
  // One line for each requested change, including those without effect, and then the roles held
  // after the step.
  EXPECT_EQ(text.out, "granted " + mods + "\nunchanged: player already held\nunchanged: " + beta +
                          " not held\nroles of " + ann.Email + ": " + mods + ", player\n");
  EXPECT_EQ(held(), (std::vector<std::string>{mods, "player"}));

  auto json = site({"members", "role", ann.Email, "--remove", mods, "--remove", "player", "--add",
                    beta, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The lists for changes without effect are present even when empty, so a script can read the
  // same keys after each run.
  EXPECT_EQ(json.out, R"({"already_held":[],"email":")" + ann.Email + R"(","granted":[")" + beta +
                          R"("],"not_held":[],"removed":[")" + mods + R"(","player"],"roles":[")" +
                          beta +
                          R"("]})"
                          "\n");
  EXPECT_EQ(held(), std::vector<std::string>{beta});
  const std::string by = " / site members (operator) / ";
  // Player was asked for in the first step but already held, so only mods and beta have a grant
  // event. The role given by AssignRole in the setup left none either.
  EXPECT_EQ(events(ann.ID, "role_granted"),
            (std::vector<std::string>{"role " + mods + by, "role " + beta + by}));
  // Beta was not held at the first step, so its removal left no event; the other two follow the
  // order of the flags.
  EXPECT_EQ(events(ann.ID, "role_removed"),
            (std::vector<std::string>{"role " + mods + by, "role player" + by}));

  const std::string nosuch = "nosuch-" + tag;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Other refusals in the table: role names are matched with their case, so "Player" is not
  // "player"; one role cannot be both added and removed; and a step needs at least one change and
  // an address.
  const Case refusals[] = {
      // The known names come first: they must not be granted or removed either.
      {{"members", "role", ann.Email, "--add", mods, "--remove", beta, "--add", nosuch},
       "site members role: role \"" + nosuch + "\": no such role\n"},
      {{"members", "role", ann.Email, "--add", mods, "--remove", beta, "--remove", nosuch},
       "site members role: role \"" + nosuch + "\": no such role\n"},
      {{"members", "role", ann.Email, "--add", "Player"},
       "site members role: role \"Player\": no such role\n"},
      {{"members", "role", ann.Email, "--add", mods, "--remove", mods},
       "site members role: role \"" + mods + "\" is both added and removed\n"},
      {{"members", "role", ann.Email}, "site members role: --add or --remove is required\n"},
      {{"members", "role", "--add", mods}, "site members role: EMAIL is required\n"},
      {{"members", "role", "nobody" + tag + "@example.com", "--add", mods},
       "site members role: unknown member nobody" + tag + "@example.com\n"},
  };
  for (const auto& c : refusals) {
    auto r = site(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    // Nothing may reach standard output, not even a "granted" line for a change that came before
    // the unknown name.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(held(), std::vector<std::string>{beta}) << "nothing written by a refused step";
  // Still the two events of the successful steps: a refused step must not leave a trace of changes
  // that did not happen.
  EXPECT_EQ(events(ann.ID, "role_granted").size(), 2u);
  EXPECT_EQ(events(ann.ID, "role_removed").size(), 2u);
}

TEST_F(MembersTest, RecoverPrintsAOneTimeLinkAndChangesNothingYet) {
  auto ann = member("ann", "active");
  lib::webauthn::Credential key{.id = lib::crypto::randomBytes(16), .publicKey = "k"};
  ASSERT_TRUE(users->AddCredential(ctx(), ann.ID, key));
  session(ann.ID, std::chrono::hours(2));

  // The base URL ends in a slash, and the link must still have just one before "register".
  auto text = site({"members", "recover", ann.Email, "--remove-passkeys", "--ttl", "2h",
                    "--base-url", "https://members.example.test/"});
  ASSERT_EQ(text.status, 0) << text.err;
  std::smatch m;
  // Standard output holds the link and nothing else, so it can be passed on as it is; the
  // explanation goes to standard error. The match keeps iterators into text.out, so that string
  // must stay unchanged for as long as m[1] is used below.
  ASSERT_TRUE(std::regex_match(
      text.out, m,
      std::regex(R"(https://members\.example\.test/register\?recovery=([0-9a-f]{64})\n)")))
      << text.out;
  EXPECT_NE(text.err.find("removes:  passkeys (when the link is used)"), std::string::npos)
      << text.err;
  // The token is not stored in the clear, so the row is looked up by "sha256:" and the hex digest
  // of the token from the link. The validity is the difference of two stored times, which makes it
  // exact whatever the clock says.
  auto row = pool->queryRow(ctx(),
                            "SELECT user_id, remove_passkeys, remove_totp, consumed_at IS NULL,"
                            " EXTRACT(EPOCH FROM expires_at - created_at)::bigint"
                            " FROM recovery_links WHERE token = $1",
                            {"sha256:" + lib::crypto::hexEncode(lib::crypto::sha256(m[1].str()))});
  ASSERT_TRUE(row) << "stored as its digest: " << row.error().text();
  EXPECT_EQ(row->int64(0), ann.ID);
  EXPECT_TRUE(row->boolean(1));
  EXPECT_FALSE(row->boolean(2));
  EXPECT_TRUE(row->boolean(3));
  // The 2h of --ttl are 7200 seconds.
  EXPECT_EQ(row->int64(4), 2 * 3600);
  EXPECT_EQ(users->CountCredentials(ctx(), ann.ID).value_or(-1), 1) << "removed only at use";
  // The existing session goes on as well: issuing a link does not sign the member out.
  EXPECT_EQ(liveSessions(ann.ID), 1);

  // Run without --ttl and --base-url to show the defaults: 24 hours, as the event below records,
  // and an https address. The earlier unused link does not stand in the way of a second one.
  auto json =
      site({"members", "recover", " ANN" + tag + "@example.com", "--remove-totp", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(std::regex_match(
      json.out,
      std::regex(
          R"(\{"email":")" + ann.Email +
          R"(","expires_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","link":"https://[^/"]+/register\?recovery=[0-9a-f]{64}","remove_passkeys":false,"remove_totp":true\}\n)")))
      << json.out;
  // Each event records the validity and both choices, so the trail tells what a link was allowed
  // to remove.
  EXPECT_EQ(
      events(ann.ID, "recovery_issued"),
      (std::vector<std::string>{"valid 2h; remove passkeys: yes; remove app: no / site members "
                                "(operator) / ",
                                "valid 24h; remove passkeys: no; remove app: yes / site members "
                                "(operator) / "}));
  for (const auto& e : events(ann.ID, "recovery_issued")) {
    EXPECT_EQ(e.find(m[1].str()), std::string::npos) << "never the token";
  }
}

// A validity that does not fit, in the duration itself or in the expiry it gives, is refused
// before any link is made, never wrapped into a short one or one in the past.
TEST_F(MembersTest, RecoverRefusesATtlThatDoesNotFit) {
  auto ann = member("ann", "active");
  // The first three do not fit in 2^63-1 nanoseconds, about 9.22 billion seconds. The last two do,
  // at 9.0 and 8.64 billion, but added to a present time of more than 1.7 billion seconds since
  // 1970 they pass the same limit in the expiry.
  for (const char* ttl : {"213504d", "106752d", "18446744073.9s", "2500000h", "100000d"}) {
    auto r = site({"members", "recover", ann.Email, "--ttl", ttl});
    // A validity too large exits with 2, whereas the malformed ones in the table of bad input exit
    // with 1.
    EXPECT_EQ(r.status, 2) << ttl << ": " << r.out;
    EXPECT_EQ(r.err,
              "site members recover: invalid --ttl \"" + std::string(ttl) + "\": too large\n");
    EXPECT_EQ(r.out, "");
  }
  auto links =
      pool->queryRow(ctx(), "SELECT count(*) FROM recovery_links WHERE user_id = $1", {ann.ID});
  ASSERT_TRUE(links);
  // Neither a link nor an event may exist, which shows that the refusal came before the first
  // write.
  EXPECT_EQ(links->int64(0), 0);
  EXPECT_EQ(events(ann.ID, "recovery_issued"), std::vector<std::string>{});
}

TEST_F(MembersTest, BadInputUnknownMembersAndUnreachableDatabase) {
  std::string closed = "postgres://u@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x";
  auto sus = member("sus", "active");
  // Suspended and pending accounts are needed because recover turns each of them away with its own
  // advice.
  ASSERT_TRUE(users->suspend(ctx(), sus.ID));
  auto pen = member("pen", "pending");
  struct Case {
    std::vector<std::string> args;
    std::string dsn;
    std::string err;  // the whole of standard error, or its start when it ends in ": "
  };
  const Case cases[] = {
      {{"members", "frobnicate"},
       dsn,
       "site members: unknown command \"frobnicate\" (see site members --help)\n"},
      {{"members", "show"}, dsn, "site members show: EMAIL is required\n"},
      {{"members", "suspend", "a@b.c", "d@e.f"},
       dsn,
       "site members suspend: unexpected argument \"d@e.f\"\n"},
      {{"members", "show", " Nobody" + tag + "@Example.com "},
       dsn,
       "site members show: unknown member nobody" + tag + "@example.com\n"},
      {{"members", "suspend", "nobody" + tag + "@example.com"},
       dsn,
       "site members suspend: unknown member nobody" + tag + "@example.com\n"},
      {{"members", "reactivate", "nobody" + tag + "@example.com"},
       dsn,
       "site members reactivate: unknown member nobody" + tag + "@example.com\n"},
      {{"members", "sign-out", "nobody" + tag + "@example.com"},
       dsn,
       "site members sign-out: unknown member nobody" + tag + "@example.com\n"},
      {{"members", "list", "--status", "gone"},
       dsn,
       "site members list: --status must be active, pending or suspended\n"},
      {{"members", "list", "--status"}, dsn, "site members list: flag --status needs a value\n"},
      {{"members", "list", "--json=yes"}, dsn, "site members list: flag --json takes no value\n"},
      {{"members", "list", "--nope"}, dsn, "site members list: unknown flag --nope\n"},
      {{"members", "list"}, closed, "site members list: database unreachable: "},
      {{"members", "recover"}, dsn, "site members recover: EMAIL is required\n"},
      {{"members", "recover", "nobody" + tag + "@example.com"},
       dsn,
       "site members recover: unknown member nobody" + tag + "@example.com\n"},
      {{"members", "recover", sus.Email},
       dsn,
       "site members recover: " + sus.Email +
           " is suspended; reactivate the account first (site members reactivate " + sus.Email +
           ")\n"},
      {{"members", "recover", pen.Email},
       dsn,
       "site members recover: " + pen.Email +
           " has not finished registration; their invite link is the way in (site invites list; "
           "a new one from invite)\n"},
      {{"members", "recover", "a@b.c", "--ttl", "0"},
       dsn,
       "site members recover: --ttl must be a positive duration such as 24h, 90m or 7d\n"},
      {{"members", "recover", "a@b.c", "--ttl=-3h"},
       dsn,
       "site members recover: --ttl must be a positive duration such as 24h, 90m or 7d\n"},
      {{"members", "recover", "a@b.c", "--ttl", "soon"},
       dsn,
       "site members recover: --ttl must be a positive duration such as 24h, 90m or 7d\n"},
      {{"members", "recover", "a@b.c", "--base-url", "members.example.test"},
       dsn,
       "site members recover: --base-url must start with https:// or http://\n"},
      {{"members", "recover", "a@b.c", "--remove-passkeys=yes"},
       dsn,
       "site members recover: flag --remove-passkeys takes no value\n"},
      {{"members", "recover", "a@b.c"}, closed, "site members recover: database unreachable: "},
  };
  for (const auto& c : cases) {
    auto r = runSite(c.args, envFor(c.dsn));
    EXPECT_EQ(r.status, 1) << c.err;
    // Only the unreachable database ends in ": ", as the reason after it varies; it must still fit
    // on one line. All other messages are compared whole.
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  // Without a command the usage text is an error and goes to standard error with status 1; when
  // asked for, it goes to standard output with status 0. Neither needs a DSN.
  auto bare = runSite({"members"}, {});
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(bare.err.starts_with("usage: site members COMMAND")) << bare.err;
  // The flag works after a command too, and gives the usage of the whole group.
  for (auto args : {std::vector<std::string>{"members", "--help"},
                    std::vector<std::string>{"members", "show", "-h"}}) {
    auto help = runSite(args, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: site members COMMAND")) << help.out;
  }
}

TEST_F(MembersTest, SettingsFileWhenTheDsnIsUnset) {
  auto ann = member("ann", "active");
  // The tag in the name keeps runs at the same time from sharing the file.
  std::string file = ::testing::TempDir() + "/members-env-" + tag;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command reads the file. The first line checks that comments in it are skipped.
  std::ofstream(file) << "# deployment settings\nAUTH_POSTGRES_DSN=" << dsn << "\n";
  // No settings are passed in, so the DSN can come only from the file; finding the member shows
  // that it was used.
  auto r = runSite({"members", "show", ann.Email, "--env-file", file}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("email:        " + ann.Email + "\n"), std::string::npos) << r.out;
  // The checks above are EXPECTs, which do not end the test, so the file with the DSN is removed
  // even when one of them fails.
  std::remove(file.c_str());
}

}  // namespace
}  // namespace admintest
