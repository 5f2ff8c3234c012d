// `site migrate` and the server's schema check, run as the operator and systemd run them, each
// on a database of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "admin_fixture.hpp"
#include "integration/site_fixture.hpp"

namespace admintest {
namespace {

namespace fs = std::filesystem;

// Builds the expected list from the source tree, against which the tests compare what the binary
// reports. The names are bare, without their directory, because that is the form `site migrate`
// prints and records.
std::vector<std::string> schemaFiles() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(MIGRATIONS_DIR)) {
    if (e.path().extension() == ".sql") out.push_back(e.path().filename().string());
  }
  // directory_iterator gives entries in no particular order, while migrations run in name order,
  // so the list is sorted before it is compared.
  std::sort(out.begin(), out.end());
  return out;
}

// A directory of migrations for a trial set.
class MigrationDir {
 public:
  MigrationDir() {
    // The unique suffix keeps test runs on the same machine from writing into each other's
    // directory.
    path_ = fs::path(::testing::TempDir()) / ("migrations-" + testsupport::uniqueSuffix());
    fs::create_directories(path_);
  }
  // The directory goes with its contents, so the object has to outlive the site processes that
  // read from it.
  ~MigrationDir() { fs::remove_all(path_); }
  void write(const std::string& name, const std::string& sql) {
    // Truncation lets a test write the same name again to replace a migration. The temporary
    // stream closes at the end of the statement, so the file is complete before a process is
    // started on it.
    std::ofstream(path_ / name, std::ios::trunc) << sql;
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Picks the file names out of a run's output, in the order printed: "applied 001_ok.sql" gives
// "001_ok.sql". Other lines are passed over, so an empty result means the run reported nothing
// applied.
std::vector<std::string> appliedLines(const std::string& out) {
  std::vector<std::string> names;
  for (const auto& l : lines(out)) {
    if (l.starts_with("applied ")) names.push_back(l.substr(8));
  }
  return names;
}

// Walks one database through its life: listed as pending, migrated, migrated again with no effect,
// then listed as applied.
TEST(Migrate, EmptyDatabaseGetsTheWholeSchemaOnce) {
  FreshDatabase db;
  auto files = schemaFiles();
  // A floor on the count, so that a wrong or empty MIGRATIONS_DIR cannot make the comparisons
  // below pass on two empty lists.
  ASSERT_GE(files.size(), 11u);

  auto before = runSite({"migrate", "--status"}, envFor(db.dsn()));
  ASSERT_EQ(before.status, 0) << before.err;
  std::vector<std::string> expected;
  for (const auto& f : files)
    expected.push_back("pending  " + f);
  EXPECT_EQ(lines(before.out), expected) << "every file of db/migrations is built in";

  auto run = runSite({"migrate"}, envFor(db.dsn()));
  ASSERT_EQ(run.status, 0) << run.err;
  // The full list here also shows that the --status call before it applied nothing.
  EXPECT_EQ(appliedLines(run.out), files);
  EXPECT_EQ(db.recorded(), files);
  EXPECT_TRUE(db.tableExists("users"));
  EXPECT_TRUE(db.tableExists("auth_events_created_at_idx"));
  // The role is a row and not a table, so this checks that the data the migrations insert arrives
  // too, and just once.
  auto player = db.pool().queryRow(ctx(), "SELECT count(*) FROM roles WHERE name = 'player'");
  ASSERT_TRUE(player);
  EXPECT_EQ(player->int64(0), 1);

  auto again = runSite({"migrate"}, envFor(db.dsn()));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "schema up to date; nothing to apply\n");

  auto status = runSite({"migrate", "--status", "--json"}, envFor(db.dsn()));
  ASSERT_EQ(status.status, 0) << status.err;
  auto jsonLines = lines(status.out);
  ASSERT_EQ(jsonLines.size(), files.size());
  EXPECT_TRUE(std::regex_match(
      jsonLines[0], std::regex(R"(\{"applied_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","name":")" +
                               files[0] + R"(","state":"applied"\})")))
      << jsonLines[0];
}

// What dev/stack's psql path records is what the binary records.
TEST(Migrate, RecognisesMigrationsAppliedWithPsql) {
  FreshDatabase db;
  auto files = schemaFiles();
  // The script makes the record table itself, since the site binary has not run on this database
  // yet.
  std::string script =
      "create table if not exists schema_migrations (name text primary key,"
      " applied_at timestamptz not null default now());\n";
  for (const auto& f : files) {
    // Each file shares a transaction with its record, so neither can be stored without the other.
    // The newline after the quoted path matters: psql reads a backslash command to the end of its
    // line.
    script += "begin;\n\\i '" + std::string(MIGRATIONS_DIR) + "/" + f +
              "'\ninsert into schema_migrations (name) values ('" + f + "');\ncommit;\n";
  }
  std::string file = ::testing::TempDir() + "/psql-" + testsupport::uniqueSuffix() + ".sql";
  std::ofstream(file) << script;
  // ON_ERROR_STOP makes psql exit non-zero at the first SQL error; without it the check on the
  // next line would pass over a broken script. -X keeps a personal psqlrc from changing the run.
  std::string cmd = "psql -X -q -v ON_ERROR_STOP=1 -f " + file + " '" + db.dsn() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::remove(file);

  auto run = runSite({"migrate"}, envFor(db.dsn()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "schema up to date; nothing to apply\n");
}

// Takes one database through three states: one migration short, complete, and holding a record
// this build has no file for.
TEST(Migrate, OneBehindStartsNothingUntilMigratedAndNewerOnlyWarns) {
  FreshDatabase db;
  auto files = schemaFiles();
  MigrationDir older;
  // Copies all files but the last: with 11 files, indexes 0 to 9. Writing i + 1 < size() instead
  // of i < size() - 1 avoids unsigned wraparound on an empty list.
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    std::ifstream in(std::string(MIGRATIONS_DIR) + "/" + files[i]);
    std::stringstream text;
    text << in.rdbuf();
    older.write(files[i], text.str());
  }
  auto setup = runSite({"migrate", "--dir", older.path()}, envFor(db.dsn()));
  ASSERT_EQ(setup.status, 0) << setup.err;

  int port = testsupport::freePort();
  auto env = testsupport::siteEnv(port);
  env["AUTH_POSTGRES_DSN"] = db.dsn();
  {
    testsupport::Process site(SITE_BINARY, {}, env);
    // The server has to end by itself here; no signal is sent, and the wait is bounded so that one
    // that stays up fails the test.
    auto status = site.wait(30s);
    EXPECT_EQ(status, 1);
    EXPECT_NE(site.stderrText().find("fatal error=\"schema: migration " + files.back() +
                                     " is not applied; run \\\"site migrate\\\"\""),
              std::string::npos)
        << site.stderrText();
    // A single line on stderr: the refusal is the whole output there, with no second message
    // around it.
    EXPECT_EQ(lines(site.stderrText()).size(), 1u) << site.stderrText();
    EXPECT_EQ(site.stdoutText().find("shutting down"), std::string::npos);
  }

  auto run = runSite({"migrate"}, envFor(db.dsn()));
  ASSERT_EQ(run.status, 0) << run.err;
  // The ten or more files set up through --dir count as applied, because records are matched by
  // name and not by where the file was read from.
  EXPECT_EQ(appliedLines(run.out), std::vector<std::string>{files.back()});

  // A newer build has been here: this one still serves, and says so.
  testsupport::mustExec(db.pool(), "INSERT INTO schema_migrations (name) VALUES ('999_later.sql')");
  {
    testsupport::Process site(SITE_BINARY, {}, env);
    EXPECT_TRUE(testsupport::waitForPort(port, 15s)) << site.stderrText();
    EXPECT_TRUE(site.waitForStdout(
        R"("level":"WARN","msg":"schema: database has migrations this build does not know","migrations":["999_later.sql"])",
        5s))
        << site.stdoutText();
    auto health = testsupport::httpRequest(port, "GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    site.signal(SIGTERM);
    EXPECT_EQ(site.wait(15s), 0);
    EXPECT_TRUE(site.stdoutText().starts_with("{\"time\":")) << site.stdoutText();
    EXPECT_NE(site.stdoutText().find("\"msg\":\"starting site\""), std::string::npos);
    // find gives npos for absent text, which would satisfy this comparison for a missing
    // "schema:"; the wait for the warning above rules that out.
    EXPECT_LT(site.stdoutText().find("starting site"), site.stdoutText().find("schema:"))
        << "the start line stays the first";
  }
  auto status = runSite({"migrate", "--status"}, envFor(db.dsn()));
  // The leading newline ties the match to the start of a line and shows that the unknown name
  // follows other entries.
  EXPECT_NE(status.out.find("\nunknown  999_later.sql  (recorded by a newer build)\n"),
            std::string::npos)
      << status.out;
}

// Starts two runs on one empty database and checks that they share the work without either
// failing.
TEST(Migrate, ConcurrentRunsApplyEachMigrationOnce) {
  FreshDatabase db;
  MigrationDir dir;
  // The first holds the lock long enough for the other run to arrive meanwhile; without the
  // lock the second would fail on the existing table or the duplicate record.
  dir.write("001_slow.sql", "CREATE TABLE slow (id int); SELECT pg_sleep(1);");
  dir.write("002_next.sql", "CREATE TABLE next (id int);");
  testsupport::Process a(SITE_BINARY, {"migrate", "--dir", dir.path()}, envFor(db.dsn()));
  testsupport::Process b(SITE_BINARY, {"migrate", "--dir", dir.path()}, envFor(db.dsn()));
  EXPECT_EQ(a.wait(30s), 0) << a.stderrText();
  EXPECT_EQ(b.wait(30s), 0) << b.stderrText();
  auto both = appliedLines(a.stdoutText());
  auto fromB = appliedLines(b.stdoutText());
  // Which process applies which file is not fixed, so the two outputs are joined and sorted. A
  // migration applied twice would show as a repeated name.
  both.insert(both.end(), fromB.begin(), fromB.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"001_slow.sql", "002_next.sql"}));
  EXPECT_EQ(db.recorded(), (std::vector<std::string>{"001_slow.sql", "002_next.sql"}));
}

// Three files, the middle one failing at its third statement, show what is kept before, at and
// after a failure.
TEST(Migrate, FailingMigrationLeavesNothingOfItself) {
  FreshDatabase db;
  MigrationDir dir;
  dir.write("001_ok.sql", "CREATE TABLE ok_one (id int);");
  dir.write("002_bad.sql",
            "CREATE TABLE half (id int);\nINSERT INTO half VALUES (1);\nSELECT 1/0;\n");
  dir.write("003_after.sql", "CREATE TABLE after_three (id int);");

  auto run = runSite({"migrate", "--dir", dir.path()}, envFor(db.dsn()));
  EXPECT_EQ(run.status, 1);
  // The first file stays applied, so a failure undoes its own file and not the whole run.
  EXPECT_EQ(appliedLines(run.out), std::vector<std::string>{"001_ok.sql"});
  // regex_match has to cover the whole of stderr, so this also rules out further lines. The two
  // spaces after "ERROR:" are how libpq lays out its messages.
  EXPECT_TRUE(std::regex_match(run.err, std::regex("site migrate: apply 002_bad\\.sql: ERROR: "
                                                   " division by zero\n")))
      << run.err;
  EXPECT_EQ(db.recorded(), std::vector<std::string>{"001_ok.sql"});
  EXPECT_TRUE(db.tableExists("ok_one"));
  EXPECT_FALSE(db.tableExists("half"));
  EXPECT_FALSE(db.tableExists("after_three"));

  // The failed file was not recorded, so its corrected text is picked up under the same name and
  // the run carries on from there.
  dir.write("002_bad.sql", "CREATE TABLE half (id int);\n");
  auto fixed = runSite({"migrate", "--dir", dir.path()}, envFor(db.dsn()));
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(appliedLines(fixed.out), (std::vector<std::string>{"002_bad.sql", "003_after.sql"}));
}

TEST(Migrate, BadInputAndUnreachableDatabase) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string errHas;
  };
  std::string dsn = testsupport::requireEnv("TEST_POSTGRES_DSN");
  // Nothing is expected to listen on a port just found free, so connecting to it fails at once
  // instead of timing out.
  std::string closed = "postgres://u@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x";
  // The two cases without a DSN differ on purpose: one finds no readable env file, the other reads
  // /dev/null, which is an existing file with no settings in it. They have different messages.
  const Case cases[] = {
      {{"migrate", "--bogus"}, envFor(dsn), 1, "site migrate: unknown flag --bogus\n"},
      {{"migrate", "now"}, envFor(dsn), 1, "site migrate: unexpected argument \"now\"\n"},
      {{"migrate", "--dir", "/no/such/dir"},
       envFor(dsn),
       1,
       "site migrate: read migrations /no/such/dir: "},
      {{"migrate"}, envFor(closed), 1, "site migrate: database unreachable: "},
      {{"migrate", "--status"},
       {},
       1,
       "site migrate: could not read /etc/vontra-site/env and AUTH_POSTGRES_DSN is not set"},
      {{"migrate", "--env-file", "/dev/null"},
       {},
       1,
       "site migrate: AUTH_POSTGRES_DSN is required\n"},
      {{"migrate", "--help"}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = runSite(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.errHas << "\n" << r.err;
    // Only the start is compared, because some messages end in words from the system or the
    // database driver.
    EXPECT_TRUE(r.err.starts_with(c.errHas)) << r.err;
    // A refusal is one line on stderr and a success leaves it empty.
    EXPECT_EQ(lines(r.err).size(), c.status == 0 ? 0u : 1u) << r.err;
  }
  EXPECT_TRUE(runSite({"migrate", "--help"}, {}).out.starts_with("usage: site migrate"));
}

}  // namespace
}  // namespace admintest
