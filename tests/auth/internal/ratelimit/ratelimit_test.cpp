/*
 * Tests of a sliding-window limiter that keeps each budget as a Redis sorted set, with one entry
 * per event scored by its time in Unix milliseconds. A wait of zero means admitted and a positive
 * one says how long until there is room. The fixture tests read and seed those sets directly and
 * move the limiter's clock by hand. The later tests cover reply parsing, the 429 answer and the
 * middleware, which lets requests through when Redis cannot be reached.
 */
#include "auth/internal/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "auth/internal/server/handlers.hpp"
#include "support/capture.hpp"
#include "support/db.hpp"

namespace auth::ratelimit {
namespace {

using testsupport::CapturedLog;

using namespace std::chrono_literals;
using Type = lib::redis::Reply::Type;

// A fresh deadline for each call, so one slow command does not use up the time of the next.
lib::Context ctx() {
  return lib::Context::background().withTimeout(5s);
}

// The limiter's clock stands still at a fixed time unless a test moves it, so every answer is
// exact however slow the machine is.
class LimiterTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'800'000'000'000;  // Unix ms
  // The clock function below captures this and reads the field on each call, so a test moves time
  // by changing it, with no need to rebuild the limiter.
  std::int64_t nowMs = kStart;
  std::shared_ptr<lib::redis::Client> rdb = testsupport::testRedis();
  LimiterPtr limiter = std::make_shared<const Limiter>(rdb, [this] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs));
  });
  // Unique per test, so entries left in Redis by an earlier run are not counted.
  std::string key = "test:limit:" + testsupport::uniqueSuffix();

  // Counts the entries stored, including those that have left the window but were not pruned yet.
  std::int64_t card() { return rdb->command(ctx(), {"ZCARD", key}).value().integer; }
  // Redis measures this by its own clock, not by nowMs. The tests therefore ask for more than
  // 3,590,000 of 3,600,000 ms, which leaves ten real seconds of slack.
  std::int64_t pttl() { return rdb->command(ctx(), {"PTTL", key}).value().integer; }
  // The time is the score and a unique suffix is the member. If the time were the member too, two
  // events in the same millisecond would merge into one entry.
  void addAt(std::int64_t ms, const std::string& k = "") {
    ASSERT_TRUE(rdb->command(
        ctx(), {"ZADD", k.empty() ? key : k, std::to_string(ms), testsupport::uniqueSuffix()}));
  }
};

TEST_F(LimiterTest, AllowsNThenRefusesWithoutCounting) {
  for (int i = 0; i < 3; ++i) {
    auto r = limiter->Allow(ctx(), key, 3, 1h);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->count(), 0) << "call " << i;
  }
  auto refused = limiter->Allow(ctx(), key, 3, 1h);
  ASSERT_TRUE(refused);
  // All three events happened at kStart, so the first place is free again after the full hour.
  EXPECT_EQ(*refused, 3600s);
  EXPECT_EQ(card(), 3) << "refusals add nothing";
  EXPECT_GT(pttl(), 3590'000);
  // Moves the clock by one second, which must shorten the wait by exactly one second.
  nowMs += 1'000;
  EXPECT_EQ(limiter->Allow(ctx(), key, 3, 1h).value(), 3599s);
}

TEST_F(LimiterTest, EventExactlyOneWindowOldNoLongerCounts) {
  // Age equal to the window: 10,000 ms old in a 10 s window is already out.
  addAt(kStart - 10'000);
  auto r = limiter->Allow(ctx(), key, 1, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count(), 0);
  EXPECT_EQ(card(), 1) << "the old event was pruned, the new one added";

  // Needs its own key, because the Allow above has just put a new event under the first one.
  std::string other = key + ":edge";
  addAt(kStart - 10'000 + 1, other);
  EXPECT_EQ(limiter->Check(ctx(), other, 1, 10s).value(), 1s) << "one ms inside still counts";
}

TEST_F(LimiterTest, RetryAfterRoundsUpAndIsAtLeastOneSecond) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> agesMs;  // events this long before now
    std::int64_t limit;
    std::chrono::seconds want;
  };
  // The wait lasts until the oldest event leaves. With ages 7,500 and 1,000 ms and a limit of 2,
  // the older one leaves in 2,500 ms, which rounds up to 3 s. A limit of 0 has no event to wait
  // for and gives the whole window, while a count below the limit gives 0.
  const Case cases[] = {
      {"leaves in 300 ms", {10'000 - 300}, 1, 1s},
      {"leaves in 1 ms", {10'000 - 1}, 1, 1s},
      {"the oldest decides, 2.5 s rounds up", {7'500, 1'000}, 2, 3s},
      {"exactly 4 s", {6'000}, 1, 4s},
      {"limit 0 on an empty set: the whole window", {}, 0, 10s},
      {"below the limit", {1'000}, 2, 0s},
  };
  for (const auto& c : cases) {
    std::string k = key + ":" + c.name;
    for (auto age : c.agesMs)
      addAt(kStart - age, k);
    auto r = limiter->Check(ctx(), k, c.limit, 10s);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST_F(LimiterTest, CheckNeverCountsRecordAlwaysDoes) {
  EXPECT_EQ(limiter->Check(ctx(), key, 2, 1h).value().count(), 0);
  EXPECT_EQ(card(), 0);
  ASSERT_TRUE(limiter->Record(ctx(), key, 1h));
  ASSERT_TRUE(limiter->Record(ctx(), key, 1h));
  EXPECT_EQ(card(), 2);
  EXPECT_GT(pttl(), 3590'000);
  // Two recorded events fill the limit of 2, so Check now reports a wait although it added nothing
  // itself.
  EXPECT_GT(limiter->Check(ctx(), key, 2, 1h).value(), 0s);
  ASSERT_TRUE(limiter->Record(ctx(), key, 1h));
  EXPECT_EQ(card(), 3) << "record does not look at the limit";
}

TEST_F(LimiterTest, ReserveHoldsAttemptsUpToTheLimitAndReleaseGivesThemBack) {
  std::vector<Reservation> held;
  for (int i = 0; i < 3; ++i) {
    // Each entry pairs a key with its own limit; the window is common to all of them.
    auto r = limiter->reserve(ctx(), {{key, 3}}, 1h);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->retryAfter.count(), 0) << "attempt " << i;
    held.push_back(r->reservation);
  }
  auto refused = limiter->reserve(ctx(), {{key, 3}}, 1h);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->retryAfter, 3600s);
  EXPECT_TRUE(refused->reservation.keys.empty()) << "a refusal holds nothing";
  EXPECT_EQ(card(), 3);
  EXPECT_GT(pttl(), 3590'000);

  // The middle one is released although all three were taken in the same millisecond, so a
  // reservation must identify its own entry and not just its time.
  ASSERT_TRUE(limiter->release(ctx(), held[1]));
  EXPECT_EQ(card(), 2) << "only the released attempt leaves";
  auto again = limiter->reserve(ctx(), {{key, 3}}, 1h);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->retryAfter.count(), 0);
}

TEST_F(LimiterTest, ReserveInSeveralBudgetsIsAllOrNone) {
  std::string other = key + ":other";
  ASSERT_TRUE(limiter->reserve(ctx(), {{other, 1}}, 1h));
  // other was filled at kStart, so after these five seconds it has room again in 3,595 s.
  nowMs += 5'000;
  // This event is 3,000 s old and leaves the hour in 600 s. Two budgets are now full, with waits
  // of 600 and 3,595 s, and the larger one must be returned.
  addAt(nowMs - 3'000'000, key + ":longer");
  auto refused = limiter->reserve(ctx(), {{key, 5}, {key + ":longer", 1}, {other, 1}}, 1h);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->retryAfter, 3595s) << "the longest wait of the full budgets";
  EXPECT_EQ(card(), 0) << "the budget with room is not charged when another is full";
  EXPECT_EQ(rdb->command(ctx(), {"ZCARD", other}).value().integer, 1);

  auto both = limiter->reserve(ctx(), {{key, 5}, {key + ":third", 5}}, 1h);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->reservation.keys.size(), 2u);
  EXPECT_EQ(card(), 1);
  // One release has to empty both sets, since the reservation names both keys.
  ASSERT_TRUE(limiter->release(ctx(), both->reservation));
  EXPECT_EQ(card(), 0);
  EXPECT_EQ(rdb->command(ctx(), {"ZCARD", key + ":third"}).value().integer, 0);
}

// Counting and adding must be one atomic step in Redis; done separately, two callers could both
// see the last free place and both take it.
TEST_F(LimiterTest, ParallelReservationsNeverPassTheLimit) {
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      auto r = limiter->reserve(ctx(), {{key, 6}}, 1h);
      // A failed call raises neither counter, so the exact totals of 6 and 34 also show that all
      // 40 calls got an answer.
      if (r && r->retryAfter.count() == 0) ++admitted;
      if (r && r->retryAfter.count() > 0) ++refused;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(admitted.load(), 6);
  EXPECT_EQ(refused.load(), 34);
  EXPECT_EQ(card(), 6);
}

// OK means no wait, and other text must be a whole number of seconds. Anything else is an error
// that quotes the reply with control characters escaped. An integer reply is refused for its type,
// even though it holds a usable number.
TEST(ParseRetryAfter, Replies) {
  auto text = [](Type t, std::string s) {
    lib::redis::Reply r;
    r.type = t;
    r.str = std::move(s);
    return r;
  };
  EXPECT_EQ(parseRetryAfter(text(Type::String, "OK")).value(), 0s);
  EXPECT_EQ(parseRetryAfter(text(Type::Status, "OK")).value(), 0s);
  EXPECT_EQ(parseRetryAfter(text(Type::String, "17")).value(), 17s);
  EXPECT_EQ(parseRetryAfter(text(Type::String, "x")).error().text(),
            "parse retry-after \"x\": invalid syntax");
  EXPECT_EQ(parseRetryAfter(text(Type::String, "1\n")).error().text(),
            "parse retry-after \"1\\n\": invalid syntax");
  lib::redis::Reply n;
  n.type = Type::Integer;
  n.integer = 5;
  EXPECT_EQ(parseRetryAfter(n).error().text(), "unexpected return type integer");
}

TEST(RespondLimited, PlainTextWithWholeSeconds) {
  lib::http::ResponseWriter w;
  // The fraction is dropped here, so 1.5 s becomes 1; rounding up is done in the limiter's own
  // answers.
  RespondLimited(w, 1500ms);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.header().get("Retry-After"), "1");
  EXPECT_EQ(w.body().at(0).text, "rate limited\n");
}

// Sends one request through the middleware and folds two facts into one number. 200 means the
// handler ran once and answered; 4290 means status 429 without reaching it. A 200 that skipped the
// handler would show as 2000.
int serve(const lib::http::Middleware& m, const std::string& remote = "203.0.113.1:9") {
  int calls = 0;
  auto h = m([&](lib::http::ResponseWriter& w, lib::http::Request&) {
    ++calls;
    w.writeHeader(200);
  });
  lib::http::ResponseWriter w;
  lib::http::Request r;
  r.remoteAddr = remote;
  r.setContext(ctx());
  h(w, r);
  return calls == 1 ? w.status() : w.status() * 10;  // 4290: refused without calling next
}

TEST_F(LimiterTest, PerIPMiddlewareSharesOnePrefixAndSkipsWhenOff) {
  CapturedLog cap;
  std::string prefix = "test:begin:" + testsupport::uniqueSuffix();
  int refusedA = 0, refusedB = 0;
  // Two separate middlewares with the same prefix and limit, as two routes would have; only their
  // refusal callbacks differ.
  auto a = server::perIPLimiter(cap.log, limiter, prefix, 2, 1h, [&] { ++refusedA; });
  auto b = server::perIPLimiter(cap.log, limiter, prefix, 2, 1h, [&] { ++refusedB; });
  EXPECT_EQ(serve(a), 200);
  EXPECT_EQ(serve(b), 200);
  EXPECT_EQ(refusedA + refusedB, 0);
  EXPECT_EQ(serve(a), 4290) << "both routes count against one budget";
  EXPECT_EQ(serve(b), 4290);
  EXPECT_EQ(refusedA, 1) << "each refusal is reported once, by the route that refused";
  EXPECT_EQ(refusedB, 1);
  EXPECT_EQ(serve(a, "203.0.113.2:9"), 200) << "another address has its own";
  EXPECT_EQ(refusedA, 1);
  // The key is the prefix, ":ip:" and the address without its port. It still holds 2 after the
  // refusals, which add nothing.
  EXPECT_EQ(rdb->command(ctx(), {"ZCARD", prefix + ":ip:203.0.113.1"}).value().integer, 2);

  // Off: no Redis call, even with Redis unusable.
  auto closed = lib::redis::Client::create({.addr = "127.0.0.1:1"});
  // A limit of 0 switches this middleware off, whereas Check with a limit of 0 always reports a
  // wait.
  auto off = server::perIPLimiter(cap.log, New(closed), prefix, 0, 1h);
  EXPECT_EQ(serve(off), 200);
  // A failed Redis call would have logged a warning, so an empty log shows that none was tried.
  EXPECT_EQ(cap.text(), "");
}

TEST(LimiterFailOpen, RedisDownLetsRequestsThroughWithAWarning) {
  CapturedLog cap;
  auto down = lib::redis::Client::create({.addr = "127.0.0.1:1"});
  auto limiter = New(down);
  int refused = 0;
  // With a limit of 1 the second request would be refused if Redis were working, so two passes
  // show that the failure decides.
  auto m = limiter->Middleware([](const lib::http::Request&) { return std::string("k"); }, 1, 1h,
                               cap.log, [&] { ++refused; });
  EXPECT_EQ(serve(m), 200);
  EXPECT_EQ(serve(m), 200);
  EXPECT_EQ(refused, 0) << "failing open refuses nobody";
  EXPECT_NE(cap.text().find("\"level\":\"WARN\",\"msg\":\"ratelimit: failed (failing open)\","
                            "\"error\":\"eval allow: "),
            std::string::npos)
      << cap.text();
  EXPECT_NE(cap.text().find("\"key\":\"k\""), std::string::npos);
  // Called directly, the limiter returns the error; only the middleware turns it into a pass.
  EXPECT_TRUE(limiter->Check(ctx(), "k", 1, 1h).error().text().starts_with("eval check: "));
  EXPECT_TRUE(limiter->Record(ctx(), "k", 1h).error().text().starts_with("eval record: "));
}

// The status alone would not prove this, because a failed call is let through as well; the missing
// warning does.
TEST(LimiterKeys, EmptyKeyMeansUnlimitedAndNoCall) {
  CapturedLog cap;
  auto down = lib::redis::Client::create({.addr = "127.0.0.1:1"});
  auto m = New(down)->Middleware([](const lib::http::Request&) { return std::string(); }, 1, 1h,
                                 cap.log);
  EXPECT_EQ(serve(m), 200);
  EXPECT_EQ(cap.text(), "") << "no Redis call was made";
}

}  // namespace
}  // namespace auth::ratelimit
