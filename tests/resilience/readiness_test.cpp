// /readyz while PostgreSQL and then Redis are stopped: 503 naming the one that is gone, within
// the ping limit, while /healthz stays up; 200 again once it is back, without a restart.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "resilience/harness.hpp"

namespace {

using namespace std::chrono_literals;
using resilience::Clock;
using resilience::Outage;
using testsupport::RunningSite;

// Asks until the answer has the status, for at most limit; the last answer.
std::optional<testsupport::HttpResponse> readyzUntil(RunningSite& site, int status,
                                                     std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  std::optional<testsupport::HttpResponse> r;
  for (;;) {
    r = site.get("/readyz");
    if ((r && r->status == status) || Clock::now() > until) return r;
    std::this_thread::sleep_for(100ms);
  }
}

TEST(Readiness, FailsWhileAStoreIsStoppedAndNamesIt) {
  RunningSite site = testsupport::startSite();
  resilience::LogDrain logs(*site.proc);
  auto ready = site.get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "postgres: ok\nredis: ok\n");
  EXPECT_EQ(ready->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ready->header("Cache-Control"), "no-store");

  struct Case {
    const char* service;
    const char* body;
  };
  for (const Case& c : {Case{"pg", "postgres: unavailable\nredis: ok\n"},
                        Case{"redis", "postgres: ok\nredis: unavailable\n"}}) {
    SCOPED_TRACE(c.service);
    {
      Outage outage(c.service);
      ASSERT_TRUE(outage.stopped());
      auto start = Clock::now();
      auto down = site.get("/readyz");
      double took = resilience::secondsSince(start);
      ASSERT_TRUE(down);
      EXPECT_EQ(down->status, 503);
      EXPECT_EQ(down->body, c.body);
      EXPECT_LT(took, 1.5) << "one ping limit at most";
      auto health = site.get("/healthz");
      ASSERT_TRUE(health);
      EXPECT_EQ(health->status, 200) << "liveness does not depend on the stores";
      ASSERT_TRUE(outage.end());
    }
    auto back = readyzUntil(site, 200, 10s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200) << back->body;
  }
  std::string out = logs.out();
  EXPECT_GT(resilience::countLines(out, "\"msg\":\"readyz: postgres not ready\""), 0);
  EXPECT_GT(resilience::countLines(out, "\"msg\":\"readyz: redis not ready\""), 0);
  EXPECT_TRUE(resilience::alive(site.proc->pid())) << logs.err();
}

}  // namespace
