// /readyz's verdicts against the real stores: a pool whose connections stay busy, and a Redis
// that is not there.

#include "site/readiness.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/capture.hpp"
#include "support/db.hpp"
#include "support/process.hpp"

namespace site {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
  std::chrono::steady_clock::duration took{};
};

// Calls the handler directly on this thread, so the time taken is how long the handler kept its
// caller waiting.
Answer probe(const lib::http::Handler& h) {
  lib::http::ResponseWriter w;
  lib::http::Request r;
  auto start = std::chrono::steady_clock::now();
  h(w, r);
  // The clock is read before the body's segments are joined, so that work is not counted.
  Answer a{.status = w.status(), .took = std::chrono::steady_clock::now() - start};
  for (const auto& seg : w.body())
    a.body += seg.text;
  return a;
}

TEST(Readyz, BusyPoolIsNotReadyAfterOneLimitAndAMissingRedisIsNamed) {
  testsupport::CapturedLog cap;
  // With a single connection, one sleeping query is enough to occupy the whole pool.
  auto pool = lib::pg::Pool::create(testsupport::requireEnv("TEST_POSTGRES_DSN"), {.maxConns = 1});
  ASSERT_TRUE(pool);
  auto redis = testsupport::testRedis();

  auto healthy = probe(readyz(*pool, redis, cap.log));
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "postgres: ok\nredis: ok\n");

  // Every connection of the pool busy for longer than the limit.
  std::thread holder(
      [&] { EXPECT_TRUE((*pool)->exec(lib::Context().withTimeout(5s), "select pg_sleep(1.6)")); });
  // Gives the holder time to take the connection. About 1.4s of its 1.6s sleep then remain, longer
  // than the 1s limit, so an answer before 1400ms comes from the limit and not from the connection
  // being freed.
  std::this_thread::sleep_for(200ms);
  auto busy = probe(readyz(*pool, redis, cap.log));
  // The connection must be free again before the last probe, which expects postgres to be ok.
  holder.join();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "postgres: no answer within 1s\nredis: ok\n");
  EXPECT_GE(busy.took, 950ms);
  EXPECT_LT(busy.took, 1400ms);

  lib::redis::Options gone;
  // Nothing is expected to listen on port 1, so the connection fails quickly and the probe ends
  // within the second.
  gone.addr = "127.0.0.1:1";
  auto missing = probe(readyz(*pool, lib::redis::Client::create(gone), cap.log));
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, "postgres: ok\nredis: unavailable\n");
  EXPECT_LT(missing.took, 1s);
  // The response only says "unavailable"; the address that could not be reached is looked for in
  // the log.
  std::string log = cap.text();
  EXPECT_NE(log.find("\"msg\":\"readyz: postgres not ready\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"readyz: redis not ready\""), std::string::npos) << log;
  EXPECT_NE(log.find("connect 127.0.0.1:1"), std::string::npos) << "the cause is logged";
  (*pool)->close();
}

}  // namespace
}  // namespace site
