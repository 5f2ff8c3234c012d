// `site invites` against the test database.

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "auth/internal/invite/store.hpp"

namespace admintest {
namespace {

// Runs the invite commands against a database that may hold other invites, and checks their output
// together with what the invite store then says of the same tokens. Tests create invites through
// the store, run the command through site(), pick their own lines out of the listing with
// linesWith, and validate the tokens again to see what the command changed. The tag in each
// address and role name keeps a test's rows apart from the rest.
class InvitesTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  auth::invite::StorePtr invites = auth::invite::NewStore(pool);
  // The command connects by this DSN while the store uses the pool, so both must lead to the same
  // database.
  std::string dsn = testsupport::requireEnv("TEST_POSTGRES_DSN");
  std::string tag = testsupport::uniqueSuffix();

  Outcome site(std::vector<std::string> args) { return runSite(args, envFor(dsn)); }

  // Returns the token, the only handle for Consume and Validate later. The user name takes eight
  // characters of the tag, which the patterns below expect to be hex digits. A negative ttl makes
  // an invite that has already expired.
  std::string invite(const std::string& email, std::chrono::seconds ttl) {
    return invites->Create(ctx(), email, "iv" + tag.substr(0, 8), ttl).value();
  }

  std::vector<std::string> linesWith(const std::string& out, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& l : lines(out)) {
      if (l.find(needle) != std::string::npos) found.push_back(l);
    }
    return found;
  }
};

TEST_F(InvitesTest, ListStatesAndRevokeAnswersAsExpired) {
  std::string ann = "Ann" + tag + "@Example.com";
  std::string pendingToken = invite(ann, std::chrono::hours(48));
  // A second invite for the same address leaves the first one valid: the listing below still shows
  // that one as pending.
  std::string usedToken = invite(ann, std::chrono::hours(48));
  ASSERT_TRUE(invites->Consume(ctx(), usedToken));
  invite(ann, -std::chrono::seconds(1));
  std::string other = "other" + tag + "@example.com";
  std::string otherToken = invite(other, std::chrono::hours(1));

  auto all = site({"invites", "list", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  auto mine = linesWith(all.out, ann);
  ASSERT_EQ(mine.size(), 3u) << all.out;
  std::string states;
  // The states are joined in the order listed, so one comparison covers both their values and the
  // sorting.
  for (const auto& l : mine) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, std::regex(R"re("state":"(\w+)")re"))) << l;
    states += m[1].str() + " ";
  }
  EXPECT_EQ(states, "pending used expired ") << "oldest first";
  EXPECT_TRUE(std::regex_match(
      mine[1],
      std::regex(
          R"(\{"consumed_at":"[^"]+","created_at":"[^"]+","email":")" + ann +
          R"(","expires_at":"[^"]+","revoked_at":null,"roles":\[\],"state":"used","username":"iv[0-9a-f]{8}"\})")))
      << mine[1];

  auto pending = site({"invites", "list", "--pending"});
  ASSERT_EQ(pending.status, 0) << pending.err;
  auto shown = linesWith(pending.out, ann);
  ASSERT_EQ(shown.size(), 1u) << pending.out;
  // The text form separates its fields with two spaces and writes "-" where the invite gives no
  // roles.
  EXPECT_TRUE(std::regex_match(
      shown[0],
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  )" + ann +
                 R"(  iv[0-9a-f]{8}  pending  expires=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  roles=-)")))
      << shown[0];

  // Matched as an address, whatever case the operator types.
  auto revoke = site({"invites", "revoke", " ANN" + tag + "@example.COM"});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  // The count is 1 because the used and the expired invite of this address are not touched. The
  // address is echoed trimmed and in lower case, though the listing keeps it as it was created.
  EXPECT_EQ(revoke.out, "revoked 1 invite for ann" + tag + "@example.com\n");
  auto found = invites->Validate(ctx(), pendingToken);
  ASSERT_TRUE(found.error);
  // Whoever holds a revoked link gets the same answer as for an expired one; the listing, in
  // contrast, tells the operator "revoked".
  EXPECT_TRUE(lib::is(*found.error, auth::invite::ErrExpired)) << found.error->text();
  auto used = invites->Validate(ctx(), usedToken);
  EXPECT_TRUE(used.error && lib::is(*used.error, auth::invite::ErrConsumed))
      << "a used invite is left as it was";
  EXPECT_FALSE(invites->Validate(ctx(), otherToken).error) << "another address keeps its invite";

  auto after = site({"invites", "list"});
  auto first = linesWith(after.out, ann);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0].find("  revoked  "), std::string::npos) << first[0];
  EXPECT_TRUE(linesWith(site({"invites", "list", "--pending"}).out, ann).empty());

  // A revoked invite is no longer pending, so a second revoke finds nothing and counts as a
  // failure.
  auto again = site({"invites", "revoke", ann});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "site invites revoke: no pending invite for ann" + tag + "@example.com\n");
  auto json = site({"invites", "revoke", other, "--json"});
  EXPECT_EQ(json.out, R"({"email":")" + other +
                          R"(","revoked":1})"
                          "\n");
}

TEST_F(InvitesTest, ListShowsTheRolesAnInviteGives) {
  // Given as mods, beta but expected as beta, mods: the listing sorts the role names and does not
  // keep the order of the call.
  const std::string mods = "mods-" + tag, beta = "beta-" + tag;
  for (const auto& r : {mods, beta}) {
    testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ($1)", {r});
  }
  std::string email = "roles" + tag + "@example.com";
  ASSERT_TRUE(
      invites->Create(ctx(), email, "iv" + tag.substr(0, 8), std::chrono::hours(1), {mods, beta}));

  auto text = site({"invites", "list"});
  ASSERT_EQ(text.status, 0) << text.err;
  auto shown = linesWith(text.out, email);
  ASSERT_EQ(shown.size(), 1u) << text.out;
  EXPECT_TRUE(shown[0].ends_with("  roles=" + beta + "," + mods)) << shown[0];
  auto json = site({"invites", "list", "--json"});
  shown = linesWith(json.out, email);
  ASSERT_EQ(shown.size(), 1u) << json.out;
  EXPECT_NE(shown[0].find(R"(,"roles":[")" + beta + R"(",")" + mods + R"("],)"), std::string::npos)
      << shown[0];
}

TEST_F(InvitesTest, BadInput) {
  std::string closed = "postgres://u@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x";
  struct Case {
    std::vector<std::string> args;
    std::string dsn;
    // The whole of standard error, or only its start when it ends in ": ", where a reason that
    // varies follows.
    std::string err;
  };
  const Case cases[] = {
      {{"invites", "revoke"}, dsn, "site invites revoke: EMAIL is required\n"},
      {{"invites", "revoke", "  "}, dsn, "site invites revoke: EMAIL is required\n"},
      {{"invites", "list", "extra"}, dsn, "site invites list: unexpected argument \"extra\"\n"},
      {{"invites", "list", "--pending=1"},
       dsn,
       "site invites list: flag --pending takes no value\n"},
      {{"invites", "drop", "a@b.c"},
       dsn,
       "site invites: unknown command \"drop\" (see site invites --help)\n"},
      {{"invites", "list"}, closed, "site invites list: database unreachable: "},
  };
  for (const auto& c : cases) {
    auto r = runSite(c.args, envFor(c.dsn));
    EXPECT_EQ(r.status, 1) << c.err;
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  }
  // Help is answered with no settings at all, so it must not depend on a DSN.
  auto help = runSite({"invites", "--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: site invites COMMAND")) << help.out;
}

}  // namespace
}  // namespace admintest
