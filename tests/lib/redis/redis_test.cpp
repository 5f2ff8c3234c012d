/*
 * Exercises the Redis client against a live server whose address and password come from the
 * environment. Tests build their own clients from testOptions, bound most calls with a fresh
 * timeout context, and store data under unique keys so that leftovers cannot interfere. Errors are
 * checked by identity or exact text, which is how a nil, a passed deadline, a server refusal and a
 * closed client are told apart. One test stops and restarts the server, which disturbs anything
 * else using it at that moment.
 */
#include "lib/redis/redis.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/db.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using lib::Context;
using lib::redis::Client;
using lib::redis::Options;
using lib::redis::Reply;
using testsupport::stack;

Options testOptions() {
  Options o;
  o.addr = testsupport::requireEnv("TEST_REDIS_ADDR");
  o.password = testsupport::requireEnv("TEST_REDIS_PASSWORD");
  o.poolSize = 4;
  return o;
}

std::string uniqueKey(std::string_view prefix) {
  return "redistest:" + std::string(prefix) + ":" + testsupport::uniqueSuffix();
}

// Called anew for each command, so that a slow one does not use up the time of the next.
Context timeout(std::chrono::milliseconds d = 5s) {
  return Context::background().withTimeout(d);
}

TEST(RedisClient, PingAndAuthentication) {
  auto client = Client::create(testOptions());
  EXPECT_TRUE(client->ping(timeout()));

  struct Case {
    std::string password, text;
  };
  // The server's messages must come through unprefixed. With an empty password no login is sent:
  // the ping itself draws NOAUTH, where a failed login would draw WRONGPASS.
  std::vector<Case> cases = {
      {"wrong", "WRONGPASS invalid username-password pair or user is disabled."},
      {"", "NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto opts = testOptions();
    opts.password = c.password;
    auto r = Client::create(opts)->ping(timeout());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(RedisClient, SetExThenGetDelTellsNilApart) {
  auto client = Client::create(testOptions());
  std::string key = uniqueKey("getdel");
  // The explicit length keeps the bytes after the NUL; without it the string would end at "bin".
  std::string value("bin\0ary\xff value", 14);
  ASSERT_TRUE(client->setEx(timeout(), key, value, 10s));

  auto first = client->getDel(timeout(), key);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, value);
  auto second = client->getDel(timeout(), key);
  ASSERT_FALSE(second);
  // Wrapping the error first shows that lib::is finds ErrNil beneath added context.
  EXPECT_TRUE(lib::is(lib::wrap("consume", second.error()), lib::redis::ErrNil));

  // An empty value is a value, not nil.
  ASSERT_TRUE(client->setEx(timeout(), key, "", 10s));
  auto empty = client->getDel(timeout(), key);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // The expiry is in force.
  ASSERT_TRUE(client->setEx(timeout(), key, "soon gone", 50ms));
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(lib::is(client->getDel(timeout(), key).error(), lib::redis::ErrNil));
}

TEST(RedisClient, EvalPassesKeysAndArgsAndReloadsFlushedScripts) {
  auto client = Client::create(testOptions());
  std::string key = uniqueKey("eval");
  // Lua false becomes a nil reply but keeps its place in the array, whereas a Lua nil would cut
  // the array to three elements. The expiry removes the key even if the test stops early.
  const std::string script =
      "local n = redis.call('INCRBY', KEYS[1], ARGV[1]) "
      "redis.call('PEXPIRE', KEYS[1], 10000) "
      "return {n, KEYS[1], ARGV[2], false}";

  // The counter grows by 5 on each run of the script, so the expected 5, 10 and 15 also prove that
  // each eval ran it exactly once, including the one after the flush.
  auto check = [&](std::int64_t want) {
    auto r = client->eval(timeout(), script, {key}, {"5", "tag"});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->type, Reply::Type::Array);
    ASSERT_EQ(r->elements.size(), 4u);
    EXPECT_EQ(r->elements[3].type, Reply::Type::Nil);  // Lua false
    EXPECT_EQ(r->elements[0].type, Reply::Type::Integer);
    EXPECT_EQ(r->elements[0].integer, want);
    EXPECT_EQ(r->elements[1].str, key);
    EXPECT_EQ(r->elements[2].str, "tag");
  };
  check(5);
  check(10);
  // The cached script is gone; EVALSHA fails with NOSCRIPT and EVAL takes over.
  ASSERT_TRUE(client->command(timeout(), {"SCRIPT", "FLUSH"}));
  // A raw EVALSHA with an unknown digest gets the NOSCRIPT error back as it is; the fallback
  // belongs to eval, not to command.
  auto missing =
      client->command(timeout(), {"EVALSHA", "ffffffffffffffffffffffffffffffffffffffff", "0"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("NOSCRIPT")) << missing.error().text();
  check(15);

  auto failing = client->eval(timeout(), "return redis.error_reply('MY custom failure')", {}, {});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "MY custom failure");
  (void)client->command(timeout(), {"DEL", key});
}

TEST(RedisClient, DeadlineBoundsBlockingCommand) {
  auto client = Client::create(testOptions());
  std::string key = uniqueKey("blpop");
  auto start = lib::Clock::now();
  // The server would block for 5 seconds, so the 200 ms deadline has to end the call.
  auto r = client->command(timeout(200ms), {"BLPOP", key, "5"});
  auto elapsed = lib::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(lib::is(r.error(), lib::ErrDeadlineExceeded)) << r.error().text();
  EXPECT_EQ(r.error().text(), "blpop: context deadline exceeded");
  // The lower bound, with 10 ms of slack, shows that the call really waited; the upper one shows
  // that it did not sit out the server's 5 seconds.
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 1s);

  // The connection with a pending reply was dropped; the next call does not see it.
  ASSERT_TRUE(client->command(timeout(), {"RPUSH", key, "x"}));
  auto popped = client->command(timeout(), {"LPOP", key});
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->str, "x");

  // Without a deadline, the read time-out bounds the call.
  auto opts = testOptions();
  // LPOP emptied the list, so BLPOP blocks again. The background context sets no deadline, and the
  // error text differs from the deadline's.
  opts.readTimeout = 150ms;
  auto r2 = Client::create(opts)->command(Context::background(), {"BLPOP", key, "5"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "blpop: i/o timeout");

  // A deadline that has already passed fails the call even though the server is reachable.
  auto expired = client->ping(timeout(0ms));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(lib::is(expired.error(), lib::ErrDeadlineExceeded));
}

TEST(RedisClient, ConcurrentCallersShareThePool) {
  auto opts = testOptions();
  // Six threads on two connections force callers to queue for the pool.
  opts.poolSize = 2;
  auto client = Client::create(opts);
  std::string key = uniqueKey("incr");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Worker threads only count failures; the check follows the join, on the test's own
        // thread.
        if (!client->command(timeout(), {"INCR", key})) ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures, 0);
  auto total = client->getDel(timeout(), key);
  ASSERT_TRUE(total);
  // 6 threads times 50 increments; a lost or repeated command would change the sum.
  EXPECT_EQ(*total, "300");
}

TEST(RedisClient, StatsCountWaitsAndFailuresButNotErrorReplies) {
  auto opts = testOptions();
  // With a single connection, the ping below cannot run beside the blocked BLPOP.
  opts.poolSize = 1;
  auto client = Client::create(opts);
  std::string key = uniqueKey("stats");
  std::thread holder([&] { (void)client->command(timeout(), {"BLPOP", key, "0.3"}); });
  // Gives the holder time to take the connection. About 200 ms of its 300 ms block then remain for
  // the ping to wait, within the bounds checked below.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client->ping(timeout(2s)));  // waits for the holder's connection
  // Joined before the stats are read, so the holder's call has finished. Its BLPOP ended in a nil,
  // which does not count as an error.
  holder.join();
  auto s = client->stats();
  EXPECT_EQ(s.waits, 1u);
  EXPECT_GE(s.waited, 100ms);
  EXPECT_LT(s.waited, 1s);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.maxConns, 1);
  EXPECT_EQ(s.idle, 1);

  ASSERT_FALSE(client->eval(timeout(), "return redis.error_reply('refused')", {}, {}));
  EXPECT_EQ(client->stats().errors, 0u) << "an error reply is an answer";
  ASSERT_FALSE(client->command(timeout(100ms), {"BLPOP", key, "1"}));
  EXPECT_EQ(client->stats().errors, 1u) << "no answer before the deadline";

  auto deadOpts = testOptions();
  // Nothing is expected to listen on this port, so the dial fails. That counts as an error but
  // leaves no connection in the total.
  deadOpts.addr = "127.0.0.1:1";
  auto dead = Client::create(deadOpts);
  ASSERT_FALSE(dead->ping(timeout()));
  EXPECT_EQ(dead->stats().errors, 1u);
  EXPECT_EQ(dead->stats().total, 0);
}

TEST(RedisClient, ReconnectsAfterServerRestart) {
  auto client = Client::create(testOptions());
  // This client makes no call before the stop, so it has to dial while the server is down, whereas
  // the first one already holds an idle connection.
  auto other = Client::create(testOptions());
  ASSERT_TRUE(client->ping(timeout()));

  stack("redis-stop");
  auto down = other->ping(timeout(1s));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("connect ")) << down.error().text();
  stack("redis-start");

  // The first call after the restart drops the dead idle connection and reconnects.
  auto first = client->ping(timeout());
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_TRUE(other->ping(timeout()));
}

TEST(RedisClient, ClosedClientRefusesCalls) {
  auto client = Client::create(testOptions());
  // Shows that the server is reachable, so the later refusal comes from close and not from the
  // network.
  ASSERT_TRUE(client->ping(timeout()));
  client->close();
  auto r = client->ping(timeout());
  ASSERT_FALSE(r);
  EXPECT_TRUE(lib::is(r.error(), lib::redis::ErrClosed));
}

}  // namespace
