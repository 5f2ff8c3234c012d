// An invite revoked by the operator stops every enrolment it allowed: ceremonies begun before the
// revocation finish with nothing stored, also once the invite's first factor used it, and the
// listing says "revoked".

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "integration/flow_fixture.hpp"

namespace flowtest {
namespace {

using namespace std::chrono_literals;

// Two tests open a passkey and an app enrolment on a running server, revoke the invite with the
// site command, and only then send the finishes. Begun performs both begins in its constructor and
// keeps what the finishes need, so a test decides what happens in between. The outcome is read
// back from the database and from the command's listing as well as from the HTTP replies.
CommandOutcome invites(std::vector<std::string> args) {
  args.insert(args.begin(), "invites");
  return siteCommand(args);
}

// The state `site invites list` gives the person's invite.
std::string listedState(const Person& p) {
  auto all = invites({"list", "--json"});
  EXPECT_EQ(all.status, 0) << all.err;
  std::string email = auth::user::NormalizeEmail(p.email);
  std::istringstream lines(all.out);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    // The output is read as one invite per line, and a line counts as the person's if it holds the
    // address either normalised or as typed.
    if (line.find(email) == std::string::npos && line.find(p.email) == std::string::npos) continue;
    if (std::regex_search(line, m, std::regex(R"re("state":"(\w+)")re"))) return m[1].str();
  }
  // An invite that is not listed gives an empty string, which fails the caller's comparison.
  return "";
}

// Both kinds of enrolment, begun and held until finish() is called.
struct Begun {
  // Both members are references, so the site and the person must outlive this object.
  FlowSite& fs;
  const Person& p;
  std::string passkeyBegin;
  std::string secret;

  Begun(FlowSite& site, const Person& who) : fs(site), p(who) {
    std::string body = "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}";
    auto begin = fs.post("/auth/webauthn/register/begin", body, p);
    // The ASSERT macros of GoogleTest cannot be used in a constructor, so a failed begin is
    // reported and the test carries on.
    EXPECT_EQ(begin.status, 200) << begin.body;
    passkeyBegin = begin.body;
    auto setup = fs.post("/auth/totp/setup/begin", body, p);
    EXPECT_EQ(setup.status, 200) << setup.body;
    secret = textAt(setup.body, {"secret"});
  }

  HttpResponse finishPasskey() {
    auto key = FlowSite::authenticatorFor(passkeyBegin);
    webauthn_test::Registration reg;
    reg.rpId = "localhost";
    reg.origin = fs.origin();
    reg.challenge = textAt(passkeyBegin, {"options", "publicKey", "challenge"});
    return fs.post("/auth/webauthn/register/finish",
                   "{\"txn_id\":" + str(textAt(passkeyBegin, {"txn_id"})) + ",\"response\":" +
                       key.makeCredential(reg).json() + ",\"invite_token\":" + str(p.token) + "}",
                   p);
  }

  HttpResponse finishApp() {
    // The code is worked out at the moment of the call, so it is current however long the
    // enrolment was held open.
    return fs.post("/auth/totp/setup/finish",
                   "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret)) +
                       ",\"invite_token\":" + str(p.token) + "}",
                   p);
  }
};

struct Factors {
  std::string status;
  // The -1 tells an account that could not be read from one that has 0 passkeys.
  std::int64_t passkeys = -1;
  bool appVerified = false;
};

Factors factorsOf(FlowSite& fs, const Person& p) {
  // An account without a row in totp_secrets would give null; COALESCE turns that into false.
  auto row = fs.pool->queryRow(
      ctx(),
      "SELECT u.status, (SELECT count(*) FROM webauthn_credentials c WHERE c.user_id = u.id),"
      " COALESCE((SELECT verified FROM totp_secrets t WHERE t.user_id = u.id), false)"
      " FROM users u WHERE u.email = $1",
      {auth::user::NormalizeEmail(p.email)});
  EXPECT_TRUE(row) << row.error().text();
  if (!row) return {};
  return {row->text(0), row->int64(1), row->boolean(2)};
}

TEST(InviteRevocation, EnrolmentsBegunBeforeTheRevocationStoreNothing) {
  FlowSite fs;
  Person p = fs.invite();
  Begun begun(fs, p);
  auto revoked = invites({"revoke", p.email});
  ASSERT_EQ(revoked.status, 0) << revoked.err;

  // Both finishes run while the list is being built, passkey first, before the loop body checks
  // either reply.
  for (auto [what, got] :
       {std::pair{"passkey", begun.finishPasskey()}, std::pair{"app", begun.finishApp()}}) {
    EXPECT_EQ(got.status, 403) << what << ": " << got.body;
    EXPECT_EQ(got.body, "registration requires an invite\n") << what;
  }
  auto after = factorsOf(fs, p);
  // The account row was made by begin and outlives the revocation; it just never becomes active.
  EXPECT_EQ(after.status, "pending");
  EXPECT_EQ(after.passkeys, 0);
  EXPECT_FALSE(after.appVerified);
  EXPECT_EQ(listedState(p), "revoked") << "never shown as used";
}

// With two factors required, the first one uses the invite while the account stays pending: the
// operator can still withdraw it, and the second factor then activates nothing.
TEST(InviteRevocation, APendingAccountsUsedInviteCanStillBeRevoked) {
  FlowSite fs(Env{{"AUTH_MIN_CREDENTIALS", "2"}});
  Person p = fs.invite();
  // The temporary opens both enrolments but finishes one, which leaves the account at 1 factor of
  // 2.
  auto first = Begun(fs, p).finishPasskey();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(textAt(first.body, {"status"}), "pending");
  // This has to come before the revocation: the used invite still opens enrolments for a pending
  // account, but no longer once it is revoked, as the last request shows.
  Begun second(fs, p);

  auto revoked = invites({"revoke", p.email});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked 1 invite for " + auth::user::NormalizeEmail(p.email) + "\n");

  for (auto [what, got] :
       {std::pair{"passkey", second.finishPasskey()}, std::pair{"app", second.finishApp()}}) {
    EXPECT_EQ(got.status, 403) << what << ": " << got.body;
    EXPECT_EQ(got.body, "registration requires an invite\n") << what;
  }
  auto after = factorsOf(fs, p);
  EXPECT_EQ(after.status, "pending");
  // The revocation stops further factors but does not remove the passkey stored earlier.
  EXPECT_EQ(after.passkeys, 1);
  EXPECT_FALSE(after.appVerified);
  EXPECT_EQ(listedState(p), "revoked");
  auto again = fs.post("/auth/webauthn/register/begin",
                       "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
  EXPECT_EQ(again.status, 400) << again.body;
}

}  // namespace
}  // namespace flowtest
