/*
 * Offers two tools that are used together: runSite starts SITE_BINARY, waits for it and returns
 * its exit status and output, and FreshDatabase supplies a uniquely named database whose DSN
 * envFor turns into the command's environment. FreshDatabase keeps an admin pool for creating and
 * dropping, and opens a second one on the new database only when a test looks inside. The object
 * has to outlive whatever uses its dsn().
 */
#pragma once

// Runs the real site binary's operator commands, and makes databases of their own for the
// tests that need one: created on the test server, dropped afterwards.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/pg/pg.hpp"
#include "support/db.hpp"
#include "support/process.hpp"

namespace admintest {

using namespace std::chrono_literals;

// Each call starts a new 30 s deadline, so the time of one query does not count against the next.
inline lib::Context ctx() {
  return lib::Context::background().withTimeout(30s);
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline Outcome runSite(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  testsupport::Process p(SITE_BINARY, args, env);
  auto status = p.wait(60s);
  // A command still running after 60 s has no status and is reported as -1.
  return {status.value_or(-1), p.stdoutText(), p.stderrText()};
}

inline std::map<std::string, std::string> envFor(const std::string& dsn) {
  return {{"AUTH_POSTGRES_DSN", dsn}, {"TZ", "UTC"}};
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a newline is kept, while a final newline adds no empty line: "a\n\nb\n"
    // gives "a", "" and "b".
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// An empty database on the test server, owned by the test role; dropped with the object.
class FreshDatabase {
 public:
  FreshDatabase() {
    std::string dsn = testsupport::requireEnv("TEST_POSTGRES_DSN");
    // postgres://ROLE@HOST:PORT/DB?params: the stack trusts its superuser on loopback.
    std::smatch m;
    // The groups are the scheme, the role, the host with port, and the parameters; the database
    // name is matched but not kept.
    if (!std::regex_match(dsn, m, std::regex("(postgres(?:ql)?://)([^@/]+)@([^/]+)/[^?]*(.*)"))) {
      ADD_FAILURE() << "TEST_POSTGRES_DSN not in URL form: " << dsn;
      return;
    }
    name_ = "admintest_" + testsupport::uniqueSuffix();
    std::string role = m[2].str();
    // Drops a password from the role, which goes into the OWNER clause as a bare name.
    if (auto at = role.find(':'); at != std::string::npos) role.resize(at);
    admin_ = lib::pg::Pool::create(m[1].str() + "postgres@" + m[3].str() + "/postgres" + m[4].str(),
                                   {.maxConns = 1})
                 .value_or(nullptr);
    dsn_ = m[1].str() + m[2].str() + "@" + m[3].str() + "/" + name_ + m[4].str();
    if (admin_ == nullptr) {
      ADD_FAILURE() << "admin pool";
      return;
    }
    testsupport::mustExec(*admin_, "CREATE DATABASE " + name_ + " OWNER " + role);
  }
  ~FreshDatabase() {
    // Closed before the drop; FORCE then ends sessions that others still hold, which would
    // otherwise block it.
    if (pool_) pool_->close();
    if (admin_) {
      auto r = admin_->exec(ctx(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      EXPECT_TRUE(r) << r.error().text();
      admin_->close();
    }
  }
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& dsn() const { return dsn_; }
  lib::pg::Pool& pool() {
    if (!pool_) pool_ = lib::pg::Pool::create(dsn_, {.maxConns = 2}).value();
    return *pool_;
  }
  // The names recorded in schema_migrations, in order.
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    // A failed query gives an empty list, just like a table without rows.
    auto rows = pool().query(ctx(), "SELECT name FROM schema_migrations ORDER BY name");
    if (rows) {
      for (const auto& r : rows->rows)
        out.push_back(r.text(0));
    }
    return out;
  }
  bool tableExists(const std::string& table) {
    // to_regclass yields null for an unknown name instead of an error, so a missing table is
    // simply false.
    auto row = pool().queryRow(ctx(), "SELECT to_regclass($1) IS NOT NULL", {table});
    return row && row->boolean(0);
  }

 private:
  std::string name_;
  std::string dsn_;
  std::shared_ptr<lib::pg::Pool> admin_;
  std::shared_ptr<lib::pg::Pool> pool_;
};

}  // namespace admintest
