// An invite's roles from the operator's commands to the member: `site roles add`, `invite
// --role`, registration; the account holds player and the invite's roles from the transaction
// that makes it active, and not before.

#include <gtest/gtest.h>

#include <regex>

#include "integration/flow_fixture.hpp"

namespace flowtest {
namespace {

using namespace std::chrono_literals;

struct Ran {
  int status;
  std::string out, err;
};

Ran run(const char* binary, const std::vector<std::string>& args) {
  testsupport::Process p(
      binary, args,
      {{"AUTH_POSTGRES_DSN", testsupport::requireEnv("TEST_POSTGRES_DSN")}, {"TZ", "UTC"}});
  auto status = p.wait(30s);
  return {status.value_or(-1), p.stdoutText(), p.stderrText()};
}

void addRole(const std::string& name) {
  auto r = run(SITE_BINARY, {"roles", "add", name});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Someone invited with the invite tool, with these roles.
Person invited(const std::vector<std::string>& roles) {
  std::string tag = testsupport::uniqueSuffix();
  Person p{"Roles" + tag + "@Example.com", "ro" + tag.substr(0, 10), "", randomIP()};
  std::vector<std::string> args = {"--email", p.email, "--username", p.username};
  for (const auto& role : roles) {
    args.push_back("--role");
    args.push_back(role);
  }
  auto r = run(INVITE_BINARY, args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("token=([0-9a-f]{64})"))) p.token = m[1].str();
  EXPECT_FALSE(p.token.empty()) << r.out;
  return p;
}

struct Account {
  std::string status;
  std::vector<std::string> roles;
};

Account accountOf(FlowSite& fs, const Person& p) {
  auto row = fs.pool->queryRow(
      ctx(),
      "SELECT u.status, ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id"
      " WHERE ur.user_id = u.id ORDER BY r.name) FROM users u WHERE u.email = $1",
      {auth::user::NormalizeEmail(p.email)});
  EXPECT_TRUE(row) << row.error().text();
  if (!row) return {};
  return {row->text(0), row->textArray(1)};
}

TEST(InviteRoles, ActivationGrantsPlayerAndTheInvitesRoles) {
  FlowSite fs;
  std::string tag = testsupport::uniqueSuffix();
  std::string mods = "mods-" + tag, beta = "beta-" + tag, gone = "gone-" + tag;
  for (const auto& r : {mods, beta, gone})
    addRole(r);
  Person p = invited({mods, beta, gone});
  // Removed between the invite and the registration: simply not granted.
  auto removed = run(SITE_BINARY, {"roles", "remove", gone});
  ASSERT_EQ(removed.status, 0) << removed.err;

  fs.enrolPasskey(p);
  auto account = accountOf(fs, p);
  EXPECT_EQ(account.status, "active");
  EXPECT_EQ(account.roles, (std::vector<std::string>{beta, mods, "player"}));
  auto show = run(SITE_BINARY, {"members", "show", p.email, "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find(R"("roles":[")" + beta + R"(",")" + mods + R"(","player"])"),
            std::string::npos)
      << show.out;
}

// With two factors required the first leaves the account pending and without roles; the second
// activates it and grants them, with the invite already used by the first.
TEST(InviteRoles, WithTwoFactorsNotBeforeTheSecond) {
  FlowSite fs(Env{{"AUTH_MIN_CREDENTIALS", "2"}});
  std::string mods = "mods-" + testsupport::uniqueSuffix();
  addRole(mods);
  Person p = invited({mods});

  fs.enrolPasskey(p);
  auto first = accountOf(fs, p);
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.roles, std::vector<std::string>{});

  fs.enrolCode(p);
  auto second = accountOf(fs, p);
  EXPECT_EQ(second.status, "active");
  EXPECT_EQ(second.roles, (std::vector<std::string>{mods, "player"}));
}

}  // namespace
}  // namespace flowtest
