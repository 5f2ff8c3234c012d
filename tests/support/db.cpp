/*
 * Connects tests to the PostgreSQL and Redis servers named in the environment, and starts or stops
 * them through an outside command. Problems are recorded as test failures instead of being thrown.
 */
#include "support/db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/crypto/crypto.hpp"
#include "support/process.hpp"

namespace testsupport {

std::shared_ptr<lib::pg::Pool> testPool() {
  auto pool = lib::pg::Pool::create(requireEnv("TEST_POSTGRES_DSN"), {.maxConns = 4});
  if (!pool) {
    ADD_FAILURE() << "test pool: " << pool.error().text();
    return nullptr;
  }
  return *pool;
}

std::shared_ptr<lib::redis::Client> testRedis() {
  lib::redis::Options opts;
  opts.addr = requireEnv("TEST_REDIS_ADDR");
  opts.password = requireEnv("TEST_REDIS_PASSWORD");
  return lib::redis::Client::create(opts);
}

// Six random bytes become twelve hex digits.
std::string uniqueSuffix() { return lib::crypto::hexEncode(lib::crypto::randomBytes(6)); }

void mustExec(lib::pg::Pool& pool, const std::string& sql, const lib::pg::Params& params) {
  auto ctx = lib::Context::background().withTimeout(std::chrono::seconds(10));
  auto r = pool.exec(ctx, sql, params);
  // The assertion leaves only this function; the calling test is marked as failed but carries on.
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

void stack(const std::string& verb) {
  std::string cmd = requireEnv("TEST_STACK") + " " + verb + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace testsupport
