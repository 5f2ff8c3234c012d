// The account API against the real server and stores: what a member sees of their own account,
// and the rules that keep changing it safe (recent sign-in, last factor, own rows only, budgets).

#include <gtest/gtest.h>

#include <regex>

#include "integration/flow_fixture.hpp"

namespace {

using namespace flowtest;
using namespace std::chrono_literals;

// A member signed in with a passkey: their authenticators, one per passkey, and cookies.
struct Member {
  Person person;
  // keys[0] is the passkey enrolled by member(), and addPasskey() appends later ones. Removing a
  // passkey on the server does not shrink this list.
  std::vector<webauthn_test::SoftAuthenticator> keys;
  std::string cookie;  // "sid=..." of the latest sign-in
  std::int64_t id = 0;
};

// Takes the part between "=" and the first ".". For "sid=abc.xyz" the "=" is at 3 and the "." at
// 7, so 7 - 3 - 1 = 3 characters from position 4 give "abc". The result is the key of the sessions
// table, which age() relies on.
std::string sessionIDOf(const std::string& cookie) {
  auto eq = cookie.find('=');
  return cookie.substr(eq + 1, cookie.find('.') - eq - 1);
}

class AccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One site serves the whole suite, with the budget for account changes raised so that ordinary
    // tests do not meet it. Tests about limits or other settings start a FlowSite of their own.
    site_ = new FlowSite(Env{{"AUTH_RATELIMIT_ACCOUNT_CHANGES", "1000"}});
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  FlowSite& site() { return *site_; }

  // Builds a member through the real flows: invitation, passkey enrolment, then a sign-in with
  // that passkey. The order matters, as the sign-in needs the key. Each call makes a new person
  // with exactly one passkey and one session, which the counts in the tests rely on.
  Member member() {
    Member m{.person = site().invite(), .keys = {}, .cookie = "", .id = 0};
    m.keys.push_back(site().enrolPasskey(m.person));
    m.cookie = signInWith(m, m.keys[0]);
    // The stored address is in lower case, so the one from the invitation is lowered for the
    // lookup.
    m.id =
        site()
            .pool->queryRow(ctx(), "SELECT id FROM users WHERE email = lower($1)", {m.person.email})
            .value()
            .int64(0);
    return m;
  }

  // Each sign-in opens a further session and returns its cookie. The member's own cookie is left
  // as it was, so a test can hold several sessions side by side.
  std::string signInWith(const Member& m, webauthn_test::SoftAuthenticator& key) {
    auto begin = site().loginBegin(m.person);
    EXPECT_EQ(begin.status, 200) << begin.body;
    auto done = site().loginFinish(m.person, key, begin.body);
    EXPECT_EQ(done.status, 200) << done.body;
    return cookiePair(done.header("Set-Cookie"));
  }

  // A code is good for one use, so after an enrolment with the current code the caller passes 1 to
  // sign in with that of the next time step.
  std::string signInWithCode(const Member& m, const std::string& secret, int steps = 0) {
    auto done = site().post(
        "/auth/totp/login",
        "{\"email\":" + str(m.person.email) + ",\"code\":" + str(codeFor(secret, steps)) + "}",
        m.person);
    EXPECT_EQ(done.status, 200) << done.body;
    return cookiePair(done.header("Set-Cookie"));
  }

  // An empty cookie stands for the member's own, so this helper cannot send a request without a
  // session. Tests of anonymous calls post through the site directly.
  HttpResponse call(const Member& m, const std::string& path, const std::string& body = "{}",
                    const std::string& cookie = "") {
    return site().post(path, body, m.person, {{"Cookie", cookie.empty() ? m.cookie : cookie}});
  }

  HttpResponse overview(const std::string& cookie) {
    auto r = site().site().get("/auth/account", {{"Cookie", cookie}});
    EXPECT_TRUE(r);
    // A request that got no answer becomes a blank response, so the caller's status check fails
    // instead of the test ending in an exception.
    return r.value_or(HttpResponse{});
  }

  // Sets the session's age counted back from the database's present time, not from its earlier
  // creation time. Calls therefore do not add up: 11 minutes followed by 9 leaves a session 9
  // minutes old.
  void age(const std::string& cookie, std::chrono::minutes by) {
    testsupport::mustExec(*site().pool,
                          "UPDATE sessions SET created_at = now() - $2::interval WHERE id = $1",
                          {sessionIDOf(cookie), std::to_string(by.count()) + " minutes"});
  }

  // Adds a passkey through the account API with a new authenticator; the finish answer.
  HttpResponse addPasskey(Member& m) {
    auto begin = call(m, "/auth/account/passkeys/begin");
    EXPECT_EQ(begin.status, 200) << begin.body;
    // A new authenticator is made from the options the server sent, as a browser would pass them
    // on.
    auto key = FlowSite::authenticatorFor(begin.body);
    webauthn_test::Registration reg;
    reg.rpId = "localhost";
    reg.origin = site().origin();
    // The registration must answer the challenge of this very begin, and its txn_id goes back
    // below so that the server can find it.
    reg.challenge = textAt(begin.body, {"options", "publicKey", "challenge"});
    auto out = key.makeCredential(reg);
    auto done = call(
        m, "/auth/account/passkeys/finish",
        "{\"txn_id\":" + str(textAt(begin.body, {"txn_id"})) + ",\"response\":" + out.json() + "}");
    // The key joins the member's list only once the server has accepted it, so keys.back() can
    // sign in after a 200.
    if (done.status == 200) m.keys.push_back(std::move(key));
    return done;
  }

  // The API names a passkey by its credential id in URL-safe Base64, which is also how it appears
  // in the overview.
  std::string passkeyID(const webauthn_test::SoftAuthenticator& key) {
    return lib::crypto::base64UrlEncode(key.credentialId());
  }

  // Tells whether the session behind the cookie is still accepted. A request that fails outright
  // also counts as not alive.
  bool alive(const std::string& cookie) {
    auto r = site().site().get("/whoami", {{"Cookie", cookie}});
    return r && r->status == 200;
  }

  // Enrols the authenticator app from the account page; its secret.
  std::string addApp(const Member& m) {
    // Runs begin and finish with the code of the current step, which is thereby spent. A sign-in
    // with the returned secret straight afterwards has to use the next step.
    auto begin = call(m, "/auth/account/totp/begin");
    EXPECT_EQ(begin.status, 200) << begin.body;
    std::string secret = textAt(begin.body, {"secret"});
    auto done = call(m, "/auth/account/totp/finish", "{\"code\":" + str(codeFor(secret)) + "}");
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body, "{\"status\":\"enrolled\"}\n");
    return secret;
  }

  static FlowSite* site_;
};

FlowSite* AccountTest::site_ = nullptr;

// Whole seconds and a literal Z: a fraction or a numeric offset would not match.
const std::regex kRFC3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST_F(AccountTest, OverviewShowsTheMembersOwnAccount) {
  auto m = member();
  auto r = overview(m.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The email comes back in the lower case it is stored in, while the username keeps the spelling
  // chosen.
  EXPECT_EQ(textAt(r.body, {"email"}), lib::text::asciiLower(m.person.email));
  EXPECT_EQ(textAt(r.body, {"username"}), m.person.username);
  EXPECT_EQ(textAt(r.body, {"status"}), "active");
  EXPECT_TRUE(std::regex_match(textAt(r.body, {"created_at"}), kRFC3339)) << r.body;

  auto passkeys = at(r.body, {"passkeys"});
  ASSERT_TRUE(passkeys);
  ASSERT_EQ(passkeys->items.size(), 1u);
  // The helpers take JSON text, so a list element is read by passing on its raw source.
  auto pk = std::string(passkeys->items[0].raw);
  EXPECT_EQ(textAt(pk, {"id"}), passkeyID(m.keys[0]));
  EXPECT_EQ(textAt(pk, {"name"}), "Passkey");
  // No authenticator is recognised, so this is empty and the name above falls back to "Passkey".
  EXPECT_EQ(textAt(pk, {"authenticator"}), "");
  // The kind is checked first, so that a missing or textual value cannot pass for false.
  EXPECT_EQ(at(pk, {"synced"})->kind, lib::json::Node::Kind::Bool);
  EXPECT_FALSE(at(pk, {"synced"})->boolean);
  EXPECT_EQ(textAt(pk, {"kind"}), "key") << "a USB key that cannot be backed up";
  // Already set, because member() signed in with this passkey.
  EXPECT_TRUE(std::regex_match(textAt(pk, {"last_used_at"}), kRFC3339)) << pk;

  EXPECT_FALSE(at(r.body, {"totp", "enrolled"})->boolean);
  EXPECT_EQ(at(r.body, {"totp", "created_at"})->kind, lib::json::Node::Kind::Null);

  auto sessions = at(r.body, {"sessions"});
  ASSERT_EQ(sessions->items.size(), 1u);
  auto s = std::string(sessions->items[0].raw);
  EXPECT_TRUE(at(s, {"current"})->boolean);
  EXPECT_EQ(textAt(s, {"ip"}), m.person.ip);
  EXPECT_TRUE(std::regex_match(textAt(s, {"expires_at"}), kRFC3339));
  // The handle has nothing of the session id the cookie carries.
  std::string handle = textAt(s, {"handle"});
  std::string sid = sessionIDOf(m.cookie);
  EXPECT_GE(handle.size(), 32u);
  // Compared in both directions with the first eight characters, so neither value may contain the
  // beginning of the other.
  EXPECT_EQ(sid.find(handle.substr(0, 8)), std::string::npos);
  EXPECT_EQ(handle.find(sid.substr(0, 8)), std::string::npos);
  EXPECT_EQ(r.body.find(sid), std::string::npos) << "the session id is never shown";

  // Newest first: the sign-in came after the registration.
  auto activity = at(r.body, {"activity"});
  ASSERT_GE(activity->items.size(), 3u);
  auto first = std::string(activity->items[0].raw);
  EXPECT_EQ(textAt(first, {"type"}), "login_finish");
  EXPECT_TRUE(at(first, {"ok"})->boolean);
  EXPECT_EQ(textAt(first, {"ip"}), m.person.ip);
  EXPECT_TRUE(std::regex_match(textAt(first, {"created_at"}), kRFC3339));
}

// A known authenticator names the passkey until the member names it; its backup state and
// transports choose the badge and the icon.
TEST_F(AccountTest, PasskeysAreNamedAfterTheirAuthenticator) {
  auto m = member();
  // The stored row is changed directly, after the enrolment. The name, the badge and the icon
  // expected below must therefore be worked out when the overview is read, not fixed when the
  // passkey was added.
  testsupport::mustExec(*site().pool,
                        "UPDATE webauthn_credentials SET"
                        " aaguid = decode('ea9b8d664d011d213ce4b6b48cb575d4', 'hex'),"
                        " backup_eligible = true, backup_state = true,"
                        " transports = '{hybrid,internal}' WHERE user_id = $1",
                        {m.id});
  auto pk = std::string(at(overview(m.cookie).body, {"passkeys"})->items[0].raw);
  EXPECT_EQ(textAt(pk, {"authenticator"}), "Google Password Manager");
  EXPECT_EQ(textAt(pk, {"name"}), "Google Password Manager");
  EXPECT_TRUE(at(pk, {"synced"})->boolean);
  EXPECT_EQ(textAt(pk, {"kind"}), "phone");

  auto renamed = call(m, "/auth/account/passkeys/rename",
                      "{\"id\":" + str(passkeyID(m.keys[0])) + ",\"name\":\"My phone\"}");
  // The member's name replaces the derived one, while the authenticator is still reported beside
  // it.
  EXPECT_EQ(textAt(renamed.body, {"name"}), "My phone");
  EXPECT_EQ(textAt(renamed.body, {"authenticator"}), "Google Password Manager");
}

TEST_F(AccountTest, ActivityIsTheLatestFifty) {
  auto m = member();
  // Row i is dated i seconds ahead of its insertion, which puts these rows above the member's own
  // sign-in events and in the order of their numbers.
  for (int i = 0; i < 60; ++i) {
    testsupport::mustExec(*site().pool,
                          "INSERT INTO auth_events (user_id, type, ok, detail, created_at)"
                          " VALUES ($1, 'logout', true, $2, now() + ($2 || ' seconds')::interval)",
                          {m.id, std::to_string(i)});
  }
  auto r = overview(m.cookie);
  auto activity = at(r.body, {"activity"});
  ASSERT_EQ(activity->items.size(), 50u);
  // Newest first, 59 down to 10 makes fifty rows; 9 to 0 and the real events fall off the end.
  EXPECT_EQ(textAt(std::string(activity->items[0].raw), {"detail"}), "59");
  EXPECT_EQ(textAt(std::string(activity->items[49].raw), {"detail"}), "10");
}

TEST_F(AccountTest, EveryCallNeedsASessionAndAnAllowedOrigin) {
  auto m = member();
  for (const char* path :
       {"/auth/account/passkeys/begin", "/auth/account/passkeys/finish",
        "/auth/account/passkeys/rename", "/auth/account/passkeys/remove",
        "/auth/account/totp/begin", "/auth/account/totp/finish", "/auth/account/totp/remove",
        "/auth/account/sessions/revoke", "/auth/account/sessions/revoke-others"}) {
    // The empty object lacks the fields some of these calls need, yet the answer is 401: the
    // session is checked before the body.
    auto anonymous = site().post(path, "{}", m.person);
    EXPECT_EQ(anonymous.status, 401) << path;
    EXPECT_EQ(anonymous.body, "unauthorized\n") << path;
    // The cookie here is valid, so the foreign origin is the sole reason to refuse. The request is
    // built by hand to set that header.
    auto foreign =
        testsupport::httpRequest(site().site().port, "POST", path,
                                 {{"Origin", "https://evil.example"}, {"Cookie", m.cookie}}, "{}");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403) << path;
    EXPECT_EQ(foreign->body, "cross-origin request blocked\n") << path;
  }
  auto anonymous = site().site().get("/auth/account");
  EXPECT_EQ(anonymous->status, 401);
  auto page = site().site().get("/account");
  // The page sends a visitor to sign in, where the API call above answers with a bare 401.
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->header("Location"), "/login");
  page = site().site().get("/account", {{"Cookie", m.cookie}});
  EXPECT_EQ(page->status, 200);
  // The policy admits scripts by a nonce, and its value is not compared.
  EXPECT_NE(page->header("Content-Security-Policy").find("script-src 'nonce-"), std::string::npos);
}

// Adding or removing a sign-in method needs a session at most 10 minutes old; renaming and
// ending sessions do not.
TEST_F(AccountTest, StaleSessionsCannotChangeSignInMethods) {
  auto m = member();
  std::string id = passkeyID(m.keys[0]);
  struct Case {
    const char* path;
    std::string body;
    // The status expected once the session is too old; 200 marks the calls that do not need a
    // recent sign-in.
    int stale;
  };
  // The finish bodies hold an unknown transaction and an arbitrary code. They must still get the
  // 403, so the age is checked before the content.
  const std::vector<Case> cases = {
      {"/auth/account/passkeys/begin", "{}", 403},
      {"/auth/account/passkeys/finish", "{\"txn_id\":\"x\",\"response\":{}}", 403},
      {"/auth/account/passkeys/remove", "{\"id\":" + str(id) + "}", 403},
      {"/auth/account/totp/begin", "{}", 403},
      {"/auth/account/totp/finish", "{\"code\":\"123456\"}", 403},
      {"/auth/account/totp/remove", "{}", 403},
      {"/auth/account/passkeys/rename", "{\"id\":" + str(id) + ",\"name\":\"Old\"}", 200},
      {"/auth/account/sessions/revoke-others", "{}", 200},
  };
  // One minute past the limit. The session itself is still valid, as the two calls expected to
  // give 200 show.
  age(m.cookie, 11min);
  for (const auto& c : cases) {
    auto r = call(m, c.path, c.body);
    EXPECT_EQ(r.status, c.stale) << c.path << ": " << r.body;
    if (c.stale == 403) {
      EXPECT_EQ(r.body, "sign in again to change sign-in methods\n") << c.path;
    }
  }
  // Just inside the window the same session may.
  age(m.cookie, 9min);
  // The same cookie works again, so the refusals above neither ended the session nor marked it.
  EXPECT_EQ(call(m, "/auth/account/totp/begin").status, 200);
  EXPECT_EQ(call(m, "/auth/account/passkeys/begin").status, 200);
}

TEST_F(AccountTest, AddingAPasskeyExcludesTheOnesHeld) {
  auto m = member();
  auto begin = call(m, "/auth/account/passkeys/begin");
  ASSERT_EQ(begin.status, 200) << begin.body;
  EXPECT_EQ(textAt(begin.body, {"options", "publicKey", "authenticatorSelection", "residentKey"}),
            "preferred");
  // The list names the passkeys already held, by which an authenticator can tell that it is
  // registered and decline to make a second one.
  auto exclude = at(begin.body, {"options", "publicKey", "excludeCredentials"});
  ASSERT_TRUE(exclude);
  ASSERT_EQ(exclude->items.size(), 1u);
  EXPECT_EQ(textAt(std::string(exclude->items[0].raw), {"id"}), passkeyID(m.keys[0]));

  // Runs a begin of its own, so the one above is left unfinished and must not get in the way.
  auto added = addPasskey(m);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, "{\"id\":" + str(passkeyID(m.keys[1])) + ",\"name\":\"Passkey\"}\n");
  EXPECT_EQ(site().auditRows(m.id, "passkey_added", true, "Passkey"), 1);
  // The new passkey signs in.
  EXPECT_TRUE(alive(signInWith(m, m.keys[1])));

  // A finish is good once, and only for the member who began it.
  auto other = member();
  // The other member begins and a proper registration is made for that challenge. The transaction
  // is then finished under this member's session, so its owner is all that is wrong with it.
  auto theirs = call(other, "/auth/account/passkeys/begin");
  auto key = FlowSite::authenticatorFor(theirs.body);
  webauthn_test::Registration reg;
  reg.rpId = "localhost";
  reg.origin = site().origin();
  reg.challenge = textAt(theirs.body, {"options", "publicKey", "challenge"});
  auto stolen = call(m, "/auth/account/passkeys/finish",
                     "{\"txn_id\":" + str(textAt(theirs.body, {"txn_id"})) +
                         ",\"response\":" + key.makeCredential(reg).json() + "}");
  EXPECT_EQ(stolen.status, 400);
  // The answer does not say that the transaction exists but belongs to someone else.
  EXPECT_EQ(stolen.body, "transaction expired or unknown\n");
}

// Another member's passkey or session answers exactly as one that does not exist.
TEST_F(AccountTest, OtherMembersRowsAreNotFound) {
  auto m = member();
  auto other = member();
  // A second passkey means that the rule about the last sign-in method would not protect the other
  // member's first one. If it survives below, that is because of the ownership check.
  addPasskey(other);
  std::string theirPasskey = passkeyID(other.keys[0]);
  std::string theirHandle =
      textAt(std::string(at(overview(other.cookie).body, {"sessions"})->items[0].raw), {"handle"});
  struct Case {
    const char* path;
    std::string body;
  };
  // For each kind of row the table sets one that belongs to the other member beside one that does
  // not exist, and adds an id that cannot be decoded. The caller's own session id is tried as a
  // handle too, and the last case removes an app that was not enrolled. Status and text must be
  // the same throughout.
  const std::vector<Case> cases = {
      {"/auth/account/passkeys/rename", "{\"id\":" + str(theirPasskey) + ",\"name\":\"Mine\"}"},
      {"/auth/account/passkeys/rename", "{\"id\":\"AAAA\",\"name\":\"Mine\"}"},
      {"/auth/account/passkeys/rename", "{\"id\":\"not base64!\",\"name\":\"Mine\"}"},
      {"/auth/account/passkeys/remove", "{\"id\":" + str(theirPasskey) + "}"},
      {"/auth/account/passkeys/remove", "{\"id\":\"AAAA\"}"},
      {"/auth/account/sessions/revoke", "{\"handle\":" + str(theirHandle) + "}"},
      {"/auth/account/sessions/revoke", "{\"handle\":\"0123456789abcdef0123456789abcdef\"}"},
      {"/auth/account/sessions/revoke", "{\"handle\":" + str(sessionIDOf(m.cookie)) + "}"},
      {"/auth/account/totp/remove", "{}"},
  };
  for (const auto& c : cases) {
    auto r = call(m, c.path, c.body);
    EXPECT_EQ(r.status, 404) << c.path << " " << c.body;
    EXPECT_EQ(r.body, "not found\n") << c.path;
  }
  auto theirs = overview(other.cookie);
  // The refused calls left no trace: both passkeys are there, the name is unchanged and the
  // session works.
  EXPECT_EQ(at(theirs.body, {"passkeys"})->items.size(), 2u);
  EXPECT_EQ(textAt(std::string(at(theirs.body, {"passkeys"})->items[0].raw), {"name"}), "Passkey");
  EXPECT_TRUE(alive(other.cookie));
  EXPECT_TRUE(alive(m.cookie)) << "a session id is not a handle";
}

TEST_F(AccountTest, RenameTakesOneToSixtyFourCharacters) {
  auto m = member();
  std::string id = passkeyID(m.keys[0]);
  // The first name is 64 characters in 128 bytes, and the second adds one character more. Only a
  // limit counted in characters accepts one and refuses the other.
  std::string e64, e65;
  for (int i = 0; i < 64; ++i)
    e64 += "\xc3\xa9";  // é: two bytes, one character
  e65 = e64 + "e";
  struct Case {
    std::string name;
    int status;
    std::string stored;
  };
  // Blanks are trimmed before counting, the no-break space among them, so a name of nothing else
  // is refused as empty. Accepted cases list the name as it is returned after trimming.
  const std::vector<Case> cases = {
      {"", 400, ""},   {" \t\u00a0 ", 400, ""}, {"  Work laptop  ", 200, "Work laptop"},
      {e64, 200, e64}, {e65, 400, ""},          {std::string(64, 'x'), 200, std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    auto r = call(m, "/auth/account/passkeys/rename",
                  "{\"id\":" + str(id) + ",\"name\":" + str(c.name) + "}");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(textAt(r.body, {"name"}), c.stored);
      EXPECT_EQ(textAt(r.body, {"id"}), id);
    } else {
      EXPECT_EQ(r.body, "name must be 1 to 64 characters\n");
    }
  }
  // One row, with the trimmed name as its detail, although other renames succeeded as well.
  EXPECT_EQ(site().auditRows(m.id, "passkey_renamed", true, "Work laptop"), 1);
}

TEST_F(AccountTest, TheLastSignInMethodStays) {
  auto m = member();
  auto r = call(m, "/auth/account/passkeys/remove", "{\"id\":" + str(passkeyID(m.keys[0])) + "}");
  // The session is fresh, so this is the rule about the last method and not the one about a recent
  // sign-in, which answers 403.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "cannot remove your last sign-in method\n");

  // With the app as the second factor either one may go, not both.
  addApp(m);
  // The passkey remains, so the app may go. It is then enrolled anew with another secret to try
  // the opposite order.
  EXPECT_EQ(call(m, "/auth/account/totp/remove").status, 200);
  std::string secret = addApp(m);
  r = call(m, "/auth/account/passkeys/remove", "{\"id\":" + str(passkeyID(m.keys[0])) + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  // That passkey's own session ended with it; the app signs in again.
  EXPECT_FALSE(alive(m.cookie));
  // The enrolment in addApp() spent the current code, hence the step ahead.
  m.cookie = signInWithCode(m, secret, 1);
  r = call(m, "/auth/account/totp/remove");
  // Now the app is the one method left, and the same rule protects it.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "cannot remove your last sign-in method\n");
}

TEST_F(AccountTest, TwoFactorsRequiredKeepTwo) {
  // Removal must leave at least the number of factors the site requires. With the minimum at 2 and
  // two passkeys held, one would remain, so the request is refused although it is not the last.
  FlowSite strict(Env{{"AUTH_MIN_CREDENTIALS", "2"}});
  auto p = strict.invite();
  auto first = strict.enrolPasskey(p);
  auto second = strict.enrolPasskey(p);
  auto begin = strict.loginBegin(p);
  // Signed in with the first passkey while the second is to be removed, so the request does not
  // touch the session's own sign-in.
  auto cookie = cookiePair(strict.loginFinish(p, first, begin.body).header("Set-Cookie"));
  auto r = strict.post("/auth/account/passkeys/remove",
                       "{\"id\":" + str(lib::crypto::base64UrlEncode(second.credentialId())) + "}",
                       p, {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "cannot remove your last sign-in method\n");
}

// Removing a passkey ends the sessions signed in with it, and only those.
TEST_F(AccountTest, RemovingAPasskeyEndsItsSessions) {
  auto m = member();
  std::string withFirst = m.cookie;
  ASSERT_EQ(addPasskey(m).status, 200);
  std::string withSecond = signInWith(m, m.keys[1]);
  // The member now has three recorded sessions, two from the first passkey and one from the
  // second.
  std::string withFirstAgain = signInWith(m, m.keys[0]);
  // A session from before sessions recorded their sign-in is left alone.
  auto dev = site().site().post("/debug/session", "{\"user_id\":" + std::to_string(m.id) + "}");
  std::string unrecorded = cookiePair(dev->header("Set-Cookie"));

  // Sent from the second passkey's session, which has to outlive the removal for the checks and
  // calls that follow.
  auto r = call(m, "/auth/account/passkeys/remove", "{\"id\":" + str(passkeyID(m.keys[0])) + "}",
                withSecond);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"removed\"}\n");
  EXPECT_FALSE(alive(withFirst));
  EXPECT_FALSE(alive(withFirstAgain));
  EXPECT_TRUE(alive(withSecond));
  EXPECT_TRUE(alive(unrecorded));
  // The two are both sign-ins made with the first passkey, including the one that member() made.
  EXPECT_EQ(site().auditRows(m.id, "passkey_removed", true, "sessions ended: 2"), 1);

  // The removed passkey no longer signs in; a second removal finds nothing.
  auto begin = site().loginBegin(m.person);
  EXPECT_EQ(site().loginFinish(m.person, m.keys[0], begin.body).status, 401);
  r = call(m, "/auth/account/passkeys/remove", "{\"id\":" + str(passkeyID(m.keys[0])) + "}",
           withSecond);
  // One passkey is left at this point, yet the answer is 404 and not 409: whether the row exists
  // is decided before the rule about the last method.
  EXPECT_EQ(r.status, 404);
}

TEST_F(AccountTest, AuthenticatorAppIsReplacedOnlyByAnAcceptedCode) {
  auto m = member();
  auto begin = call(m, "/auth/account/totp/begin");
  ASSERT_EQ(begin.status, 200) << begin.body;
  std::string secret = textAt(begin.body, {"secret"});
  EXPECT_EQ(secret.size(), 32u);
  // As elsewhere, rfind from position 0 succeeds only for a text that begins with the prefix.
  EXPECT_EQ(textAt(begin.body, {"otpauth_url"}).rfind("otpauth://totp/", 0), 0u) << begin.body;
  EXPECT_EQ(textAt(begin.body, {"qr"}).rfind("data:image/svg+xml;base64,", 0), 0u);

  auto wrong = call(m, "/auth/account/totp/finish", "{\"code\":\"000000\"}");
  if (codeFor(secret) != "000000") {
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "invalid code\n");
  }
  // An app that is begun but not confirmed does not count as enrolled.
  EXPECT_FALSE(at(overview(m.cookie).body, {"totp", "enrolled"})->boolean);
  auto done = call(m, "/auth/account/totp/finish", "{\"code\":" + str(codeFor(secret)) + "}");
  ASSERT_EQ(done.status, 200) << done.body;
  auto shown = overview(m.cookie);
  EXPECT_TRUE(at(shown.body, {"totp", "enrolled"})->boolean);
  EXPECT_TRUE(std::regex_match(textAt(shown.body, {"totp", "created_at"}), kRFC3339));
  // The wrong code leaves no success behind, so there is a single row for the finish that was
  // accepted.
  EXPECT_EQ(site().auditRows(m.id, "totp_added", true, "authenticator app verified"), 1);

  // The code used to enrol is spent; the next one signs in.
  EXPECT_EQ(
      site()
          .post("/auth/totp/login",
                "{\"email\":" + str(m.person.email) + ",\"code\":" + str(codeFor(secret)) + "}",
                m.person)
          .status,
      401);
  // A session signed in with the old app, kept to see what the replacement does to it.
  std::string withCode = signInWithCode(m, secret, 1);

  // A replacement waits: the old app keeps working until the new one proves itself.
  auto again = call(m, "/auth/account/totp/begin");
  std::string next = textAt(again.body, {"secret"});
  ASSERT_NE(next, secret);
  // The new secret cannot sign in before it is confirmed. The code of the previous step is used,
  // which leaves the current one for the finish that follows.
  EXPECT_EQ(
      site()
          .post("/auth/totp/login",
                "{\"email\":" + str(m.person.email) + ",\"code\":" + str(codeFor(next, -1)) + "}",
                m.person)
          .status,
      401);
  ASSERT_EQ(call(m, "/auth/account/totp/finish", "{\"code\":" + str(codeFor(next)) + "}").status,
            200);
  // The code is a fresh and correct one for the next step. It is refused because the finish above
  // used up the pending setup, so nothing is left to confirm.
  EXPECT_EQ(call(m, "/auth/account/totp/finish", "{\"code\":" + str(codeFor(next, 1)) + "}").body,
            "set up the authenticator app first\n");
  // The old app's sessions end with its secret; the session that made the change stays.
  EXPECT_FALSE(alive(withCode));
  EXPECT_TRUE(alive(m.cookie));
  // The refused finish did not spend this step's code, so it can still sign in.
  std::string withNext = signInWithCode(m, next, 1);
  EXPECT_TRUE(alive(withNext));

  // Removing the app ends the sessions signed in with a code, not the passkey's.
  auto removed = call(m, "/auth/account/totp/remove");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"status\":\"removed\"}\n");
  // The session began with the app that is now removed, whereas m.cookie came from the passkey.
  EXPECT_FALSE(alive(withNext));
  EXPECT_TRUE(alive(m.cookie));
  EXPECT_FALSE(at(overview(m.cookie).body, {"totp", "enrolled"})->boolean);
}

// A first app begun on the account page is the member's only through the account page's finish,
// which a recent sign-in guards; the registration page's finish knows nothing of it.
TEST_F(AccountTest, AnAppBegunHereIsNotConfirmedByTheRegistrationFinish) {
  auto m = member();
  auto begin = call(m, "/auth/account/totp/begin");
  ASSERT_EQ(begin.status, 200) << begin.body;
  std::string secret = textAt(begin.body, {"secret"});
  // The code is right for the secret, so the refusal can only come from where the setup was begun.
  auto publicFinish = site().post(
      "/auth/totp/setup/finish",
      "{\"email\":" + str(m.person.email) + ",\"code\":" + str(codeFor(secret)) + "}", m.person);
  EXPECT_EQ(publicFinish.status, 401) << publicFinish.body;
  EXPECT_EQ(publicFinish.body, "invalid credentials\n");
  // The log tells the reason, while the reply above stays general.
  EXPECT_EQ(site().auditRows(m.id, "totp_setup", false, "setup finish without secret"), 1);
  EXPECT_FALSE(at(overview(m.cookie).body, {"totp", "enrolled"})->boolean);
  // A different step is used here, so the refusal cannot be put down to the code having been tried
  // already.
  auto signIn = site().post(
      "/auth/totp/login",
      "{\"email\":" + str(m.person.email) + ",\"code\":" + str(codeFor(secret, 1)) + "}", m.person);
  EXPECT_EQ(signIn.status, 401) << "the app signs nobody in";

  // Still waiting for the account page, where it is confirmed as "totp_added".
  auto done = call(m, "/auth/account/totp/finish", "{\"code\":" + str(codeFor(secret)) + "}");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(site().auditRows(m.id, "totp_added", true, "authenticator app verified"), 1);
  // Counts successful registrations only, since the refused attempt above left a row of the same
  // type that is not ok.
  auto setups = site().pool->queryRow(
      ctx(), "SELECT count(*) FROM auth_events WHERE user_id = $1 AND type = 'totp_setup' AND ok",
      {m.id});
  EXPECT_EQ(setups->int64(0), 0);
}

TEST_F(AccountTest, WrongCodesSpendTheCodeSignInBudget) {
  // A separate site with a budget of two code attempts, so that the shared one is not affected.
  FlowSite tight(Env{{"AUTH_RATELIMIT_TOTP_FINISH", "2"}});
  auto p = tight.invite();
  auto key = tight.enrolPasskey(p);
  auto begin = tight.loginBegin(p);
  auto cookie = cookiePair(tight.loginFinish(p, key, begin.body).header("Set-Cookie"));
  auto setup = tight.post("/auth/account/totp/begin", "{}", p, {{"Cookie", cookie}});
  std::string secret = textAt(setup.body, {"secret"});
  // Any fixed code could happen to be the right one, so another is taken when it is.
  std::string bad = codeFor(secret) == "111111" ? "222222" : "111111";
  // Each wrong code gets an ordinary 401 and uses one of the two attempts.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tight
                  .post("/auth/account/totp/finish", "{\"code\":\"" + bad + "\"}", p,
                        {{"Cookie", cookie}})
                  .status,
              401);
  }
  // The code is correct this time and is refused all the same: the budget is checked before the
  // code.
  auto refused = tight.post("/auth/account/totp/finish", "{\"code\":" + str(codeFor(secret)) + "}",
                            p, {{"Cookie", cookie}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.header("Retry-After"), "");
}

TEST_F(AccountTest, SessionsEndOneByOneOrAllButThisOne) {
  auto m = member();
  // With the sign-in made by member() there are now three sessions, and m.cookie is the oldest.
  std::string second = signInWith(m, m.keys[0]);
  std::string third = signInWith(m, m.keys[0]);
  auto shown = overview(m.cookie);
  auto sessions = at(shown.body, {"sessions"});
  ASSERT_EQ(sessions->items.size(), 3u);
  // Newest first.
  auto newest = std::string(sessions->items[0].raw);
  EXPECT_FALSE(at(newest, {"current"})->boolean);
  // The calling session is last in a list that runs from newest to oldest, so "current" follows
  // the cookie and not the position.
  EXPECT_TRUE(at(std::string(sessions->items[2].raw), {"current"})->boolean);

  auto r = call(m, "/auth/account/sessions/revoke",
                "{\"handle\":" + str(textAt(newest, {"handle"})) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"revoked\"}\n");
  EXPECT_FALSE(alive(third));
  EXPECT_TRUE(alive(second));
  // The handle was read before the session ended and no longer leads to anything.
  r = call(m, "/auth/account/sessions/revoke",
           "{\"handle\":" + str(textAt(newest, {"handle"})) + "}");
  EXPECT_EQ(r.status, 404) << "an ended session is gone";

  r = call(m, "/auth/account/sessions/revoke-others");
  // Three sessions less the one revoked leaves this one and the second, so a single session ends.
  EXPECT_EQ(r.body, "{\"revoked\":1}\n");
  EXPECT_FALSE(alive(second));
  EXPECT_TRUE(alive(m.cookie));
  // With nothing left to end, the call still succeeds and reports zero.
  EXPECT_EQ(call(m, "/auth/account/sessions/revoke-others").body, "{\"revoked\":0}\n");
  EXPECT_EQ(site().auditRows(m.id, "session_revoked", true, "other sessions ended: 1"), 1);
}

TEST_F(AccountTest, ChangesAreLimitedPerMember) {
  // A separate site whose budget is two changes per member; the shared one allows 1000.
  FlowSite limited(Env{{"AUTH_RATELIMIT_ACCOUNT_CHANGES", "2"}});
  auto p = limited.invite();
  auto key = limited.enrolPasskey(p);
  auto begin = limited.loginBegin(p);
  auto cookie = cookiePair(limited.loginFinish(p, key, begin.body).header("Set-Cookie"));
  std::string body =
      "{\"id\":" + str(lib::crypto::base64UrlEncode(key.credentialId())) + ",\"name\":\"A\"}";
  // Both renames give the same name, and each still uses up one change.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(limited.post("/auth/account/passkeys/rename", body, p, {{"Cookie", cookie}}).status,
              200);
  }
  // From another address too: the budget is the member's.
  Person elsewhere = p;
  // The same account with another address: a budget kept by address would let the next call
  // through.
  elsewhere.ip = randomIP();
  // This is another kind of change than the two renames, so the budget is shared between them.
  // Ending other sessions counts even though it needs no recent sign-in.
  auto r =
      limited.post("/auth/account/sessions/revoke-others", "{}", elsewhere, {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.header("Retry-After"), "");
}

}  // namespace
