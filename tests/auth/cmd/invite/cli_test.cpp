/*
 * Checks how the invite command reads its arguments and its env file, inside the test process and
 * without a database. The argument cases compare the outcome, options and error text that
 * parseArgs returns. The env file case writes a file, loads it and reads the variables back; they
 * stay set in the process afterwards, so a new case needs names of its own.
 */
#include "auth/cmd/invite/cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace invitecmd {
namespace {

using namespace std::chrono_literals;

TEST(ParseArgs, FlagForms) {
  auto p = parseArgs({"-email", "a@b.c", "--username=bob", "--ttl", "24h", "-base-url=http://x"});
  ASSERT_EQ(p.outcome, Parsed::Outcome::Run) << p.error;
  EXPECT_EQ(p.options.email, "a@b.c");
  EXPECT_EQ(p.options.username, "bob");
  EXPECT_EQ(p.options.ttl, 24h);
  EXPECT_EQ(p.options.baseURL, "http://x");
  EXPECT_EQ(p.options.envFile, "/etc/vontra-site/env");
  EXPECT_TRUE(p.options.roles.empty());
  // The one flag that may be repeated: every value kept, in order.
  EXPECT_EQ(parseArgs({"-role", "b", "--role=a", "-email", "x", "--role", "b"}).options.roles,
            (std::vector<std::string>{"b", "a", "b"}));

  EXPECT_EQ(parseArgs({}).options.baseURL, std::string("https://") + SITE_DOMAIN);
  EXPECT_EQ(parseArgs({}).options.ttl, 168h);
  EXPECT_EQ(parseArgs({"-h"}).outcome, Parsed::Outcome::Help);
  EXPECT_EQ(parseArgs({"--help"}).outcome, Parsed::Outcome::Help);
  // "stop" ends the flags, so -bogus after it is never looked up.
  EXPECT_EQ(parseArgs({"-email", "x", "stop", "-bogus"}).outcome, Parsed::Outcome::Run)
      << "flags end at the first non-flag argument";
  EXPECT_EQ(parseArgs({"--", "-bogus"}).outcome, Parsed::Outcome::Run);

  struct Bad {
    std::vector<std::string> args;
    const char* error;
  };
  // The error is compared whole. It names a flag with one dash even when two were given, except
  // for bad syntax, which is quoted as written.
  const Bad bad[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--email"}, "flag needs an argument: -email"},
      {{"-ttl", "soon"}, "invalid value \"soon\" for flag -ttl: parse error"},
      {{"---email=x"}, "bad flag syntax: ---email=x"},
  };
  for (const auto& b : bad) {
    auto got = parseArgs(b.args);
    EXPECT_EQ(got.outcome, Parsed::Outcome::UsageError) << b.error;
    EXPECT_EQ(got.error, b.error);
  }
  std::string usage = flagUsage();
  EXPECT_NE(usage.find("invitee email (required)"), std::string::npos);
  EXPECT_NE(usage.find("(default 168h0m0s)"), std::string::npos);
}

TEST(LoadEnvFile, LiteralValuesNeverOverwrite) {
  std::string path = ::testing::TempDir() + "/invite-env-test";
  {
    // Binary mode keeps each \r\n as written, and the inner block closes the file so that its text
    // is on disk before the load.
    std::ofstream out(path, std::ios::binary);
    out << "# comment\r\n"
           "\n"
           "  INVITE_T_A = \"quoted value\"  \r\n"
           "INVITE_T_B=x=y\n"
           "no equals sign here\n"
           "export INVITE_T_C=1\n"
           "INVITE_T_KEEP=from-file\n"
           "=empty key\n"
           "INVITE_T_EMPTYSET=filled";
  }
  ::setenv("INVITE_T_KEEP", "from-env", 1);
  ::setenv("INVITE_T_EMPTYSET", "", 1);
  // The lines without = or with an empty name are passed over and do not fail the load.
  ASSERT_TRUE(loadEnvFile(path));
  EXPECT_STREQ(std::getenv("INVITE_T_A"), "\"quoted value\"");
  EXPECT_STREQ(std::getenv("INVITE_T_B"), "x=y");
  // The name is everything before the first =, so "export " stays part of it.
  EXPECT_STREQ(std::getenv("export INVITE_T_C"), "1");
  EXPECT_STREQ(std::getenv("INVITE_T_KEEP"), "from-env");
  EXPECT_STREQ(std::getenv("INVITE_T_EMPTYSET"), "filled") << "empty counts as unset";
  EXPECT_FALSE(loadEnvFile(path + ".missing"));
}

}  // namespace
}  // namespace invitecmd
