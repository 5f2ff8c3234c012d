// Lookups on an I/O loop's own database connection, against the test database: answered on the
// loop's thread, and whatever goes wrong there answered as the pool's shared lookups answer it.

#include "site/loop_lookups.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/db.hpp"
#include "support/process.hpp"

namespace site {
namespace {

using namespace std::chrono_literals;

struct Answer {
  lib::Result<lib::pg::Row> row = lib::fail("no answer");
  bool onLoop = false;
};

// A loop on a thread of its own, served as the server's are, and a pool whose connections the
// server knows by an application name of this test's own.
class LoopLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = "looplookups_" + testsupport::uniqueSuffix();
    std::string dsn = testsupport::requireEnv("TEST_POSTGRES_DSN");
    dsn += (dsn.find('?') == std::string::npos ? "?" : "&") + ("application_name=" + app_);
    auto pool = lib::pg::Pool::create(dsn, {.maxConns = 4});
    ASSERT_TRUE(pool);
    pool_ = *pool;
    auto admin = lib::pg::Pool::create(testsupport::requireEnv("TEST_POSTGRES_DSN"), {});
    ASSERT_TRUE(admin);
    admin_ = *admin;
    thread_ = std::thread([this] {
      std::shared_ptr<void> own = attachLoopLookups(loop_, pool_);
      loopId_ = std::this_thread::get_id();
      loop_.run();
    });
  }
  void TearDown() override { stopLoop(); }

  void stopLoop() {
    if (!thread_.joinable()) return;
    loop_.stop();
    thread_.join();
  }

  // Makes the lookups in one round of the loop; their answers, in order, once all have come.
  std::vector<Answer> ask(const std::vector<std::pair<std::string, lib::pg::Params>>& lookups,
                          std::chrono::milliseconds timeout = 10s) {
    struct Shared {
      std::mutex mu;
      std::vector<Answer> answers;
      std::size_t left;
      std::promise<void> all;
    };
    auto s = std::make_shared<Shared>();
    s->answers.resize(lookups.size());
    s->left = lookups.size();
    loop_.post([this, s, lookups, timeout] {
      for (std::size_t i = 0; i < lookups.size(); ++i) {
        pool_->lookupRowAsync(
            lib::Context().withTimeout(timeout), lookups[i].first, lookups[i].second,
            [this, s, i](lib::Result<lib::pg::Row> r) {
              std::lock_guard lk(s->mu);
              s->answers[i] = {std::move(r), std::this_thread::get_id() == loopId_};
              if (--s->left == 0) s->all.set_value();
            });
      }
    });
    EXPECT_EQ(s->all.get_future().wait_for(15s), std::future_status::ready);
    std::lock_guard lk(s->mu);
    return s->answers;
  }

  // Asks until an answer comes on the loop's thread: its own connection is up.
  bool waitUntilServedOnLoop() {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      auto a = ask({{"select 1", {}}});
      if (a[0].row && a[0].onLoop) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string app_;
  std::shared_ptr<lib::pg::Pool> pool_;
  std::shared_ptr<lib::pg::Pool> admin_;
  lib::http::EventLoop loop_;
  std::thread::id loopId_;
  std::thread thread_;
};

// A round's lookups travel together, and each gets its own row, its own "no rows", or its own
// server error; those the error made the server skip still get their rows.
TEST_F(LoopLookupsTest, EachLookupOfARoundGetsItsOwnAnswerOnTheLoop) {
  ASSERT_TRUE(waitUntilServedOnLoop());
  std::vector<std::pair<std::string, lib::pg::Params>> round;
  for (int i = 0; i < 30; ++i) {
    if (i == 10) {
      round.push_back({"select $1::int / 0", {i}});
    } else if (i % 7 == 3) {
      round.push_back({"select 1 where false and $1::int > 0", {i}});
    } else {
      round.push_back({"select $1::int * 2, 'text ' || $1::text", {i}});
    }
  }
  auto answers = ask(round);
  ASSERT_EQ(answers.size(), round.size());
  for (int i = 0; i < 30; ++i) {
    const Answer& a = answers[i];
    if (i == 10) {
      ASSERT_FALSE(a.row);
      EXPECT_EQ(a.row.error().sqlstate(), "22012") << a.row.error().text();
    } else if (i % 7 == 3) {
      ASSERT_FALSE(a.row) << i;
      EXPECT_TRUE(lib::is(a.row.error(), lib::pg::ErrNoRows)) << a.row.error().text();
    } else {
      ASSERT_TRUE(a.row) << i << ": " << a.row.error().text();
      EXPECT_EQ(a.row->int64(0), 2 * i);
      EXPECT_EQ(a.row->text(1), "text " + std::to_string(i));
    }
    // Before the error, on the loop; the error and what it made the server skip, elsewhere.
    if (i < 10) {
      EXPECT_TRUE(a.onLoop) << i;
    }
  }
  // The error left the connection fit for the next round.
  auto next = ask({{"select $1::int + 1", {41}}, {"select $1::int / 0", {1}}});
  ASSERT_TRUE(next[0].row);
  EXPECT_EQ(next[0].row->int64(0), 42);
  EXPECT_TRUE(next[0].onLoop);
  EXPECT_EQ(next[1].row.error().sqlstate(), "22012");
}

// The loop's connection killed under its lookups: they are answered all the same, and the loop
// opens a connection of its own again.
TEST_F(LoopLookupsTest, ALostConnectionHandsItsLookupsOverAndIsReplaced) {
  ASSERT_TRUE(waitUntilServedOnLoop());
  std::vector<std::pair<std::string, lib::pg::Params>> round;
  for (int i = 0; i < 5; ++i)
    round.push_back({"select $1::int from pg_sleep(0.5)", {i}});
  std::thread killer([this] {
    std::this_thread::sleep_for(200ms);
    auto r = admin_->exec(lib::Context().withTimeout(5s),
                          "select pg_terminate_backend(pid) from pg_stat_activity"
                          " where application_name = $1 and query like '%pg_sleep(0.5)%'",
                          {app_});
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value_or(0), 1);
  });
  auto answers = ask(round);
  killer.join();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(answers[i].row) << answers[i].row.error().text();
    EXPECT_EQ(answers[i].row->int64(0), i);
    EXPECT_FALSE(answers[i].onLoop);
  }
  EXPECT_TRUE(waitUntilServedOnLoop());
}

// A server that stays silent past a lookup's deadline: the lookup fails then, not when the
// server answers, and the lookups after it are served again.
TEST_F(LoopLookupsTest, ALookupFailsAtItsDeadlineWhileTheServerIsSilent) {
  ASSERT_TRUE(waitUntilServedOnLoop());
  auto start = std::chrono::steady_clock::now();
  auto answers = ask({{"select 1 from pg_sleep(3)", {}}}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answers[0].row);
  EXPECT_NE(answers[0].row.error().text().find("deadline exceeded"), std::string::npos)
      << answers[0].row.error().text();
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(waitUntilServedOnLoop());
}

// A loop that ends with lookups out hands them over: every caller still hears back.
TEST_F(LoopLookupsTest, ALoopThatEndsWithLookupsOutHandsThemOver) {
  ASSERT_TRUE(waitUntilServedOnLoop());
  auto answered = std::make_shared<std::promise<lib::Result<lib::pg::Row>>>();
  auto future = answered->get_future();
  std::promise<void> sent;
  loop_.post([&] {
    pool_->lookupRowAsync(
        lib::Context().withTimeout(10s), "select 7 from pg_sleep(0.3)", {},
        [answered](lib::Result<lib::pg::Row> r) { answered->set_value(std::move(r)); });
    loop_.atRoundEnd([&] { sent.set_value(); });
  });
  ASSERT_EQ(sent.get_future().wait_for(5s), std::future_status::ready);
  stopLoop();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto r = future.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->int64(0), 7);
}

}  // namespace
}  // namespace site
