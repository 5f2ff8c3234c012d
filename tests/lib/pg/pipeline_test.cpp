// The pipeline core and what it keeps per connection: the statement cache, the queue of what is
// in flight, and answers matched to statements across several syncs sent before any is read.

#include "lib/pg/pipeline.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/pg/dsn.hpp"
#include "lib/pg/fifo.hpp"
#include "lib/pg/pg_fixture.hpp"
#include "lib/pg/pipeline_poll.hpp"
#include "lib/pg/statements.hpp"

namespace {

using namespace std::chrono_literals;
using lib::pg::detail::Fifo;
using lib::pg::detail::Pipeline;
using lib::pg::detail::StatementCache;

// Against a plain queue, through pushes and pops in uneven runs that make it both reuse its
// storage and move what is left down.
TEST(PgFifo, KeepsOrderWhileReusingItsStorage) {
  Fifo<std::string> fifo;
  std::deque<std::string> want;
  int next = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < round % 7 + 1; ++i) {
      fifo.push(std::to_string(next));
      want.push_back(std::to_string(next++));
    }
    for (int i = 0; i < round % 5 + 1 && !want.empty(); ++i) {
      ASSERT_EQ(fifo.front(), want.front());
      ASSERT_EQ(fifo.pop(), want.front());
      want.pop_front();
    }
    ASSERT_EQ(fifo.size(), want.size());
    std::size_t i = 0;
    for (const auto& s : fifo)
      ASSERT_EQ(s, want[i++]);
  }
  while (!want.empty()) {
    ASSERT_EQ(fifo.pop(), want.front());
    want.pop_front();
  }
  EXPECT_TRUE(fifo.empty());
}

TEST(PgStatementCache, NamesTextsOnceAndForgetsWhatTheServerLost) {
  StatementCache cache;
  auto a = cache.plan("select 1");
  EXPECT_TRUE(a.prepare);
  EXPECT_FALSE(a.cached);
  ASSERT_FALSE(a.name.empty());
  // Sent again before the prepare is answered: the same name, no second prepare, not cached.
  auto again = cache.plan("select 1");
  EXPECT_EQ(again.name, a.name);
  EXPECT_FALSE(again.prepare);
  EXPECT_FALSE(again.cached);
  cache.settle(a.name, true);
  EXPECT_TRUE(cache.plan("select 1").cached);

  // A prepare that failed is forgotten: the next use prepares afresh, under a new name.
  auto b = cache.plan("select 2");
  cache.settle(b.name, false);
  auto b2 = cache.plan("select 2");
  EXPECT_TRUE(b2.prepare);
  EXPECT_NE(b2.name, b.name);

  // Forgetting a name leaves the text's newer name alone.
  cache.forget(a.name);
  auto a2 = cache.plan("select 1");
  EXPECT_TRUE(a2.prepare);
  cache.settle(a2.name, true);
  cache.forget(a.name);
  EXPECT_TRUE(cache.plan("select 1").cached);
}

TEST(PgStatementCache, RunsTextsUnpreparedOnceFull) {
  StatementCache cache;
  for (std::size_t i = 0; i < lib::pg::detail::kMaxPrepared; ++i) {
    auto p = cache.plan("select " + std::to_string(i));
    ASSERT_TRUE(p.prepare);
    cache.settle(p.name, true);
  }
  auto over = cache.plan("select 'one more'");
  EXPECT_TRUE(over.name.empty());
  EXPECT_FALSE(over.prepare);
  EXPECT_TRUE(cache.plan("select 0").cached);
}

// A connection of its own, and the core driven by polling.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = lib::pg::detail::parseDsn(pgtest::dsnWith(""));
    ASSERT_TRUE(settings) << settings.error().text();
    auto c = lib::pg::detail::connect(*settings, ctx_, deadline_);
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
  }

  // Sends the rounds, each under its sync, before reading anything; then what each statement
  // and sync answered, in order: "row VALUE", "done COMMAND", "error SQLSTATE[ stale]",
  // "aborted", "sync".
  std::vector<std::string> run(const std::vector<std::vector<std::string>>& rounds) {
    lib::pg::detail::Call call(*conn_, ctx_, deadline_);
    lib::pg::detail::PolledPipeline pipe(call, "query", 0);
    std::vector<std::string> got;
    if (!pipe.enter()) return {"enter failed"};
    std::size_t due = 0;
    for (const auto& round : rounds) {
      for (const auto& sql : round) {
        if (auto st = pipe.send(sql, {}); !st) return {"send: " + st.error().text()};
      }
      if (auto st = pipe.sync(); !st) return {"sync: " + st.error().text()};
      due += round.size() + 1;
    }
    for (; due > 0; --due) {
      Pipeline::Answer a;
      auto step = pipe.step(a);
      if (!step) return {"read: " + step.error().text()};
      if (*step == Pipeline::Step::Synced) {
        got.push_back("sync");
      } else if (*step != Pipeline::Step::Answer) {
        got.push_back("step " + std::to_string(static_cast<int>(*step)));
        return got;
      } else if (a.error) {
        got.push_back("error " + a.error->sqlstate() + (a.stale ? " stale" : ""));
      } else if (a.aborted) {
        got.push_back("aborted");
      } else if (PQntuples(a.result.get()) == 0) {
        got.push_back("done " + std::string(PQcmdStatus(a.result.get())));
      } else {
        got.push_back("row " + std::string(PQgetvalue(a.result.get(), 0, 0)));
      }
    }
    if (!pipe.exit()) got.push_back("exit failed");
    return got;
  }

  lib::Context ctx_ = pgtest::timeout();
  lib::Clock::time_point deadline_ = lib::Clock::now() + 10s;
  std::unique_ptr<lib::pg::detail::Conn> conn_;
};

// A prepare that fails takes its statement down with its own error and makes the server skip
// the rest of its round; a later round sent before that was known uses the name all the same and
// fails on its own. Both texts are prepared afresh afterwards.
TEST_F(PipelineTest, RoundsSentAheadOfAFailedPrepareMatchInOrder) {
  const std::string bad = "select no_such_column";
  const std::string good = "select 7";
  EXPECT_EQ(run({{bad, good}, {bad, good}}),
            (std::vector<std::string>{"error 42703", "aborted", "sync", "error 26000", "aborted",
                                      "sync"}));
  EXPECT_EQ(run({{good, bad, good}}),
            (std::vector<std::string>{"row 7", "error 42703", "aborted", "sync"}));
  EXPECT_EQ(run({{good}}), (std::vector<std::string>{"row 7", "sync"}));
  EXPECT_FALSE(conn_->broken);
}

// A statement the server dropped is told apart from other errors, and forgotten, so that its
// next use prepares it again.
TEST_F(PipelineTest, AStatementTheServerDroppedIsStaleAndPreparedAfresh) {
  const std::string sql = "select 41 + 1";
  EXPECT_EQ(run({{sql}}), (std::vector<std::string>{"row 42", "sync"}));
  EXPECT_EQ(run({{"deallocate all", sql}}),
            (std::vector<std::string>{"done DEALLOCATE ALL", "error 26000 stale", "sync"}));
  EXPECT_EQ(run({{sql, sql}}), (std::vector<std::string>{"row 42", "row 42", "sync"}));
}

}  // namespace
