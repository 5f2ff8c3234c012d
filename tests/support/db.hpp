#pragma once

#include <memory>
#include <string>

#include "lib/pg/pg.hpp"
#include "lib/redis/redis.hpp"

namespace testsupport {

// A pool on the test database (TEST_POSTGRES_DSN); fails the test when unset.
std::shared_ptr<lib::pg::Pool> testPool();
// A client on the test Redis (TEST_REDIS_ADDR, TEST_REDIS_PASSWORD).
std::shared_ptr<lib::redis::Client> testRedis();
// A short random suffix for names that must not collide between runs.
std::string uniqueSuffix();
// Runs a statement on the test database and fails the test on error.
void mustExec(lib::pg::Pool& pool, const std::string& sql, const lib::pg::Params& params = {});
// "$TEST_STACK <verb>" (pg-stop, pg-start, redis-stop, redis-start); fails the test on error.
void stack(const std::string& verb);

}  // namespace testsupport
