#pragma once

// A session store on the test database, with sessions made for a user of its own.

#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/internal/session/store.hpp"
#include "support/db.hpp"

namespace auth::session::sessiontest {

inline const std::string kKey(32, 'k');

inline lib::Context ctx() {
  return lib::Context::background().withTimeout(std::chrono::seconds(10));
}

// A pool on a port where nothing listens.
inline std::shared_ptr<lib::pg::Pool> deadPool() {
  return lib::pg::Pool::create(
             "postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2")
      .value();
}

class SessionStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  StorePtr store = NewStore(pool);
  std::int64_t user = 1'000'000 + static_cast<std::int64_t>(std::rand() % 1'000'000);

  Session make(std::chrono::system_clock::duration ttl = std::chrono::hours(24)) {
    auto now = std::chrono::system_clock::now();
    return Session{.ID = GenerateID().value(),
                   .UserID = user,
                   .CreatedAt = now,
                   .ExpiresAt = now + ttl,
                   .IP = "198.51.100.4",
                   .UserAgent = "test-agent"};
  }
};

}  // namespace auth::session::sessiontest
