// Runs the invite binary as an operator would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "auth/internal/invite/store.hpp"
#include "support/db.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// The status is -1 when the wait gave none.
struct Run {
  int status;
  std::string out, err;
};

Run runInvite(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  Process p(INVITE_BINARY, args, env);
  auto status = p.wait(30s);
  return {status.value_or(-1), p.stdoutText(), p.stderrText()};
}

// The expected expiry ends in Z. With TZ at UTC, local time and UTC agree, so the match does not
// depend on the machine's zone.
std::map<std::string, std::string> dbEnv() {
  return {{"AUTH_POSTGRES_DSN", testsupport::requireEnv("TEST_POSTGRES_DSN")}, {"TZ", "UTC"}};
}

// A local port that accepts connections (the kernel completes them) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, so port_ can only be read back after the
    // bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The listener must outlive the runs that use its dsn: once the socket is closed, a connection
  // is refused at once instead of hanging.
  ~SilentListener() { ::close(fd_); }
  std::string dsn() const {
    // The 60 s are well past what the deadline test allows, so a run that ends in time was not
    // ended by the connect timeout.
    return "postgres://u@127.0.0.1:" + std::to_string(port_) + "/db?connect_timeout=60";
  }

 private:
  int fd_;
  int port_;
};

// The fixed prefix gives the leading letter or digit that a username must have, and the whole is
// at most 11 characters.
std::string uname() {
  return "inv" + testsupport::uniqueSuffix().substr(0, 8);
}

TEST(InviteCommand, PrintsTheLinkAndDetails) {
  std::string name = uname();
  auto r = runInvite({"--email", "New@Example.com", "-username=" + name, "-ttl", "24h", "-base-url",
                      "https://example.org/"},
                     dbEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole of stdout must be the link and a newline, as the details go to stderr. The slash
  // that ends the base URL is kept, hence the two before "register". The group captures the token
  // for the lookup below.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m, std::regex("https://example.org//register\\?token=([0-9a-f]{64})\n")))
      << r.out;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("  email:    New@Example.com\n  username: " + name +
                        "\n  expires:  \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << r.err;

  auto pool = testsupport::testPool();
  auto ctx = lib::Context::background().withTimeout(10s);
  // The row is found by storedForm of the printed token, so the test fails if the column holds it
  // in any other form.
  auto row = pool->queryRow(ctx,
                            "SELECT email, username, EXTRACT(EPOCH FROM expires_at - created_at)"
                            "::bigint FROM registration_invites WHERE token = $1",
                            {auth::invite::storedForm(m[1].str())});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->text(0), "New@Example.com");
  EXPECT_EQ(row->text(1), name);
  // 24 h is 86400 s. The cast to bigint rounds, so the two times may be off by less than half a
  // second.
  EXPECT_EQ(row->int64(2), 24 * 3600);
  // Written through the operator's door: its event, with no actor and no member yet.
  auto event =
      pool->queryRow(ctx,
                     "SELECT user_id IS NULL, actor_id IS NULL, user_agent FROM auth_events"
                     " WHERE type = 'invite_created' AND detail = $1",
                     {"new@example.com as " + name + "; valid 24h"});
  // The event's detail has the address in lower case, while the invite's row and the printed
  // details keep it as typed. The query compares the whole detail, so a change in its wording
  // shows up here as a missing row.
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_TRUE(event->boolean(0));
  EXPECT_TRUE(event->boolean(1));
  EXPECT_EQ(event->text(2), "site members (operator)");
}

TEST(InviteCommand, UsageAndRefusalsBeforeTheDatabase) {
  // A database that would hang if touched: the command must not reach it.
  SilentListener silent;
  // With a DSN set, a missing one cannot be what stops the command, and a run that did connect
  // would hang and then report a different error.
  std::map<std::string, std::string> noDb = {{"AUTH_POSTGRES_DSN", silent.dsn()}};
  // errHas is a part of stderr, not the whole. Status 2 is a usage error, 1 a username that is
  // refused, 0 a request for help.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* errHas;
  };
  // The three large ttl cases fail at different points, counting in 64-bit nanoseconds. 2562048h
  // is just over the signed limit of about 2562047.79 h. 18446744073s is below 2^64 ns, but the
  // added .9 s takes it past that, where a wrapped sum would look like 0.19 s. 2500000h is 9.0e18
  // ns and fits under 9.22e18, but not once it is added to the time since 1970.
  const Case cases[] = {
      {{"--email", "a@b.c"}, 2, "usage: invite --email <email> --username <username>\n"},
      {{"--username", "bob"}, 2, "usage: invite --email <email> --username <username>\n"},
      {{"-h"}, 0, "invitee username (required)"},
      {{"--nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"--email", "a@b.c", "--username", "bob", "--ttl", "1 day"},
       2,
       "invalid value \"1 day\" for flag -ttl: parse error"},
      // Too large for the duration, once its fraction is added, or for the expiry it gives.
      {{"--email", "a@b.c", "--username", "bob", "--ttl", "2562048h"},
       2,
       "invalid value \"2562048h\" for flag -ttl: too large\n"},
      {{"--email", "a@b.c", "--username", "bob", "--ttl", "18446744073.9s"},
       2,
       "invalid value \"18446744073.9s\" for flag -ttl: too large\n"},
      {{"--email", "a@b.c", "--username", "bob", "--ttl", "2500000h"},
       2,
       "invalid value \"2500000h\" for flag -ttl: too large\n"},
      {{"--email", "a@b.c", "--username", "_bob"},
       1,
       " invalid username: username must start with a letter or digit\n"},
      {{"--email", "a@b.c", "--username", "admin"}, 1, " invalid username: username is reserved\n"},
      // A role name that no role can have is a usage error, whatever other roles are given.
      {{"--email", "a@b.c", "--username", "bob", "--role", "player", "--role", "Mods"},
       2,
       "invalid value \"Mods\" for flag -role: role name must start with a letter a-z\n"},
      {{"--email", "a@b.c", "--username", "bob", "--role=mod_s"},
       2,
       "invalid value \"mod_s\" for flag -role: role name may hold only a-z, 0-9 and -\n"},
      {{"--email", "a@b.c", "--username", "bob", "--role", ""},
       2,
       "invalid value \"\" for flag -role: role name must be 1-32 characters\n"},
      {{"--email", "a@b.c", "--username", "bob", "--role"}, 2, "flag needs an argument: -role\n"},
  };
  for (const auto& c : cases) {
    auto r = runInvite(c.args, noDb);
    EXPECT_EQ(r.status, c.status) << c.errHas << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    // Help is no exception: its text goes to stderr too, so stdout never holds anything but a
    // link.
    EXPECT_EQ(r.out, "");
  }
}

// The roles go with the invite, each once; one that is not a role refuses the invite with
// status 2 and nothing written, also when the others are roles.
TEST(InviteCommand, RolesAreCheckedAndStoredWithTheInvite) {
  auto pool = testsupport::testPool();
  auto ctx = lib::Context::background().withTimeout(10s);
  // The name must itself pass the role name rule, or the run would end as a usage error before the
  // role is looked up.
  std::string mods = "mods-" + testsupport::uniqueSuffix();
  testsupport::mustExec(*pool, "INSERT INTO roles (name) VALUES ($1)", {mods});

  std::string name = uname();
  // mods is given twice to show that a repeat is dropped. player is not inserted here, so the
  // database must already have it.
  auto ok = runInvite({"--email", name + "@example.com", "--username", name, "--role", mods,
                       "--role", "player", "--role", mods},
                      dbEnv());
  ASSERT_EQ(ok.status, 0) << ok.err;
  // The roles are printed in neither the order given nor the order of their names.
  EXPECT_TRUE(ok.err.ends_with("\n  roles:    player, " + mods + "\n")) << ok.err;
  std::smatch m;
  // Only the token matters here, so this searches for it and leaves the default base URL
  // unchecked.
  ASSERT_TRUE(std::regex_search(ok.out, m, std::regex("token=([0-9a-f]{64})"))) << ok.out;
  auto rows = pool->query(ctx,
                          "SELECT r.name FROM invite_roles ir JOIN roles r ON r.id = ir.role_id"
                          " WHERE ir.invite_token = $1 ORDER BY r.name",
                          {auth::invite::storedForm(m[1].str())});
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> stored;
  for (const auto& r : rows->rows)
    stored.push_back(r.text(0));
  // The query sorts by name, so "mods-" comes before "player". An exact list of two also proves
  // that the repeated role was stored once.
  EXPECT_EQ(stored, (std::vector<std::string>{mods, "player"}));

  std::string refusedName = uname();
  std::string nosuch = "nosuch-" + testsupport::uniqueSuffix();
  // nosuch is well formed, so it gets past the argument check and only the database can tell that
  // it is not a role.
  auto refused = runInvite({"--email", refusedName + "@example.com", "--username", refusedName,
                            "--role", mods, "--role", nosuch},
                           dbEnv());
  EXPECT_EQ(refused.status, 2);
  // The whole of stderr is compared: this refusal has no time in front, unlike the status 1
  // failures in the env file test.
  EXPECT_EQ(refused.err, "invalid value for flag -role: role \"" + nosuch +
                             "\": no such role (site roles list shows the roles)\n");
  EXPECT_EQ(refused.out, "");
  // count(*) gives a row even when nothing matches, so a missing row means that the query failed.
  // refusedName is not used by the first run, whose invite therefore cannot be counted.
  auto written = pool->queryRow(
      ctx, "SELECT count(*) FROM registration_invites WHERE username = $1", {refusedName});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->int64(0), 0);
}

TEST(InviteCommand, EnvFileOnlyWhenTheDsnIsUnset) {
  std::string dir = ::testing::TempDir();
  std::string file = dir + "/invite-env";
  {
    std::ofstream out(file);
    // The last line has no = and must not stop the DSN above it from being used.
    out << "# deployment settings\nAUTH_POSTGRES_DSN="
        << testsupport::requireEnv("TEST_POSTGRES_DSN") << "\nnot a setting\n";
  }
  auto fromFile = runInvite({"-email", "f@example.com", "-username", uname(), "-env-file", file},
                            {{"TZ", "UTC"}});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;

  // The file named here does not exist, so the run can succeed only if the command does without
  // it.
  auto withDsn = runInvite(
      {"-email", "g@example.com", "-username", uname(), "-env-file", dir + "/missing"}, dbEnv());
  EXPECT_EQ(withDsn.status, 0) << "a set DSN means the file is never read: " << withDsn.err;

  // With neither a DSN nor a readable file, the error names both, after the date and time of the
  // log line.
  auto missing = runInvite(
      {"-email", "h@example.com", "-username", uname(), "-env-file", dir + "/missing"}, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(std::regex_search(
      missing.err,
      std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d could not read .*/missing and "
                 "AUTH_POSTGRES_DSN is not set: ")))
      << missing.err;

  std::string empty = dir + "/invite-env-empty";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // command starts. It can be read but has no DSN, which gives a different error from a missing
  // file.
  std::ofstream(empty) << "OTHER=1\n";
  auto noDsn = runInvite({"-email", "i@example.com", "-username", uname(), "-env-file", empty}, {});
  EXPECT_EQ(noDsn.status, 1);
  EXPECT_NE(noDsn.err.find(" AUTH_POSTGRES_DSN is required\n"), std::string::npos) << noDsn.err;

  // "port" has no = and value, so the connection string cannot be parsed and the failure comes at
  // "connect", before any query.
  auto malformed = runInvite({"-email", "j@example.com", "-username", uname()},
                             {{"AUTH_POSTGRES_DSN", "host=x port"}});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_NE(malformed.err.find(" connect: "), std::string::npos) << malformed.err;
}

TEST(InviteCommand, UnansweringDatabaseFailsWithinTheDeadline) {
  SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  auto r = runInvite({"-email", "k@example.com", "-username", uname()},
                     {{"AUTH_POSTGRES_DSN", silent.dsn()}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  // The error comes from the insert and not from "connect": a well-formed DSN passes that step,
  // and the unanswered connection is first noticed when the invite is written.
  EXPECT_NE(r.err.find(" create invite: insert invite: "), std::string::npos) << r.err;
  // 13 s is below both the 30 s wait in runInvite and the 60 s connect timeout, so neither can be
  // what ended a passing run.
  EXPECT_LT(took, 13s);
  EXPECT_EQ(r.out, "");
}

}  // namespace
