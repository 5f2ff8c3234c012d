// PostgreSQL and Redis going away and coming back under a running site: what keeps answering,
// what refuses, and that the site recovers by itself.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "resilience/harness.hpp"

namespace {

using namespace std::chrono_literals;
using resilience::Clock;
using resilience::Outage;
using testsupport::RunningSite;

// Answers seen by the load threads, split by what the database was doing at the time.
struct Tally {
  std::mutex mu;
  std::map<std::string, std::map<int, int>> byPhase;  // "up:/whoami" -> status -> count
  double slowest = 0;
  void add(const std::string& key, int status, double seconds) {
    std::lock_guard lk(mu);
    ++byPhase[key][status];
    slowest = std::max(slowest, seconds);
  }
  std::string dump() {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& [k, m] : byPhase) {
      s += k + " {";
      for (const auto& [st, n] : m)
        s += " " + std::to_string(st) + ":" + std::to_string(n);
      s += " } ";
    }
    return s;
  }
};

TEST(DatabaseOutage, HealthStaysUpSessionsFailClosedAndThePoolReconnects) {
  RunningSite site = testsupport::startSite();
  resilience::LogDrain logs(*site.proc);
  std::int64_t userID = resilience::newUser();
  std::string cookie = resilience::signIn(site, userID);
  ASSERT_FALSE(cookie.empty());

  // "up", "down" or "between" (stopping or starting: answers are not judged).
  std::atomic<const char*> phase{"up"};
  std::atomic<bool> stop{false};
  Tally tally;
  std::vector<std::thread> load;
  for (int t = 0; t < 3; ++t) {
    load.emplace_back([&, t] {
      auto until = Clock::now() + 40s;  // hard bound, normally ended by stop
      while (!stop && Clock::now() < until) {
        const char* path = t == 0 ? "/healthz" : "/whoami";
        const char* at = phase.load();
        auto start = Clock::now();
        auto r = site.get(path, {{"Cookie", cookie}});
        if (phase.load() != at) at = "between";
        tally.add(std::string(at) + ":" + path, r ? r->status : 0, resilience::secondsSince(start));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  auto stopLoad = [&] {
    stop = true;
    for (auto& th : load)
      th.join();
    load.clear();
  };
  // Joined on every way out, a failed assertion included.
  std::unique_ptr<void, std::function<void(void*)>> joiner(&load, [&](void*) { stopLoad(); });

  std::this_thread::sleep_for(500ms);
  {
    phase = "between";
    Outage pg("pg");
    ASSERT_TRUE(pg.stopped());
    phase = "down";
    std::this_thread::sleep_for(2s);
    // A new session cannot be issued without the database; that is an error, not a crash.
    int status = 0;
    EXPECT_EQ(resilience::signIn(site, userID, &status), "");
    EXPECT_EQ(status, 500);
    phase = "between";
    ASSERT_TRUE(pg.end());
  }

  // Recovery without a restart: a fresh session works within a few seconds.
  auto restarted = Clock::now();
  std::string fresh;
  while (fresh.empty() && resilience::secondsSince(restarted) < 10) {
    fresh = resilience::signIn(site, userID);
    if (fresh.empty()) std::this_thread::sleep_for(100ms);
  }
  double recovery = resilience::secondsSince(restarted);
  ASSERT_FALSE(fresh.empty()) << "no session 10 s after the database came back\n"
                              << logs.err()
                              << logs.out().substr(
                                     logs.out().size() > 3000 ? logs.out().size() - 3000 : 0);
  phase = "up";
  auto who = site.get("/whoami", {{"Cookie", fresh}});
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200) << who->body;
  std::this_thread::sleep_for(500ms);
  stopLoad();
  EXPECT_LT(recovery, 5) << "first session after pg-start took " << recovery << " s";
  EXPECT_EQ(site.get("/whoami", {{"Cookie", cookie}})->status, 200)
      << "the session from before the outage is still valid";

  std::string seen = tally.dump();
  std::lock_guard lk(tally.mu);
  auto& b = tally.byPhase;
  // While down: liveness answers, the session lookup fails closed, nothing else.
  EXPECT_GT(b["down:/healthz"][200], 0) << seen;
  EXPECT_EQ(b["down:/healthz"].size(), 1u) << seen;
  EXPECT_GT(b["down:/whoami"][401], 0) << seen;
  EXPECT_EQ(b["down:/whoami"].size(), 1u) << seen;
  // Before and after: everything answered normally.
  EXPECT_EQ(b["up:/whoami"].size(), 1u) << seen;
  EXPECT_GT(b["up:/whoami"][200], 0) << seen;
  EXPECT_EQ(b["up:/healthz"].size(), 1u) << seen;
  for (const auto& [k, m] : b)
    EXPECT_EQ(m.count(0), 0u) << "a request got no answer: " << seen;
  EXPECT_LT(tally.slowest, 5) << "no request hung on the dead database";
  std::string out = logs.out();
  EXPECT_GT(resilience::countLines(out, "\"level\":\"WARN\",\"msg\":\"session lookup failed\""), 0);
  EXPECT_TRUE(resilience::alive(site.proc->pid())) << logs.err();
  std::printf("[ stats    ] db outage: %s slowest %.3f s, recovery %.3f s\n", seen.c_str(),
              tally.slowest, recovery);
}

TEST(RedisOutage, BeginLimitsFailOpenCeremoniesFailAndComeBack) {
  int port = testsupport::freePort();
  auto env = resilience::passkeyEnv(port, {port});
  env["AUTH_RATELIMIT_LOGIN_BEGIN"] = "2";  // would refuse the third begin if Redis counted
  RunningSite site = testsupport::startSiteOn(port, env);
  resilience::LogDrain logs(*site.proc);
  std::string origin = site.origin();

  // An account with a passkey, made while Redis runs.
  auto holder = resilience::invite();
  resilience::Passkey key;
  auto begin = resilience::registerBegin(site, holder);
  ASSERT_TRUE(begin && begin->status == 200) << (begin ? begin->body : "no answer");
  auto finish = resilience::registerFinish(site, holder, begin->body, origin, key);
  ASSERT_TRUE(finish && finish->status == 200) << (finish ? finish->body : "no answer");

  auto newcomer = resilience::invite();
  std::string ip = resilience::randomIP();
  std::string before = logs.out();
  {
    Outage redis("redis");
    ASSERT_TRUE(redis.stopped());
    auto start = Clock::now();
    for (int i = 0; i < 4; ++i) {
      auto unknown =
          resilience::loginBegin(site, "nobody-" + std::to_string(i) + "@example.com", ip);
      ASSERT_TRUE(unknown);
      EXPECT_EQ(unknown->status, 200) << "begin " << i << ": " << unknown->body;
    }
    // The ceremony state has nowhere to go.
    auto login = resilience::loginBegin(site, holder.email, ip);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 500);
    EXPECT_EQ(login->body, "internal server error\n");
    auto reg = resilience::registerBegin(site, newcomer);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->status, 500);
    EXPECT_EQ(reg->body, "internal server error\n");
    double took = resilience::secondsSince(start);
    EXPECT_LT(took, 5) << "six requests against a dead Redis";
    std::printf("[ stats    ] six begins with Redis down: %.3f s\n", took);
  }
  std::string during = logs.out().substr(before.size());
  EXPECT_EQ(resilience::countLines(
                during, "\"level\":\"WARN\",\"msg\":\"ratelimit: failed (failing open)\""),
            6)
      << "one warning for each of the six limited begins";
  EXPECT_EQ(resilience::countLines(during, "\"msg\":\"login: save challenge failed\""), 1);
  EXPECT_EQ(resilience::countLines(during, "\"msg\":\"register: save challenge failed\""), 1);

  // Back without a restart: the newcomer registers and the holder signs in.
  auto restarted = Clock::now();
  std::optional<testsupport::HttpResponse> reg;
  while (resilience::secondsSince(restarted) < 10) {
    reg = resilience::registerBegin(site, newcomer);
    if (reg && reg->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  double recovery = resilience::secondsSince(restarted);
  ASSERT_TRUE(reg && reg->status == 200) << (reg ? reg->body : "no answer");
  EXPECT_LT(recovery, 5);
  resilience::Passkey second;
  auto done = resilience::registerFinish(site, newcomer, reg->body, origin, second);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;

  auto lb = resilience::loginBegin(site, holder.email, resilience::randomIP());
  ASSERT_TRUE(lb && lb->status == 200) << (lb ? lb->body : "no answer");
  auto lf = resilience::loginFinish(site, holder.ip, lb->body, origin, key);
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->status, 200) << lf->body;
  EXPECT_NE(lf->header("Set-Cookie").find("sid="), std::string::npos);
  // The begin limit counts again.
  for (int i = 0; i < 2; ++i)
    resilience::loginBegin(site, "x@example.com", ip);
  EXPECT_EQ(resilience::loginBegin(site, "x@example.com", ip)->status, 429);
  EXPECT_TRUE(resilience::alive(site.proc->pid()));
  std::printf("[ stats    ] redis recovery %.3f s\n", recovery);
}

}  // namespace
