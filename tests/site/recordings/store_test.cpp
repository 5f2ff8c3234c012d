// The recordings store and the prune against the test database.

#include "site/recordings/store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "site/recordings/prune.hpp"
#include "support/capture.hpp"
#include "support/db.hpp"

namespace site::recordings {
namespace {

using namespace std::chrono_literals;

// Each call starts a new ten seconds, so the steps of a long test do not share one deadline.
lib::Context ctx() {
  return lib::Context::background().withTimeout(10s);
}

// Gives every test its own pool, store and user id. All runs a test creates hang off that id,
// which keeps tests on the shared tables apart and lets the clean-up find everything without a
// list of runs.
class RecordingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = testsupport::testPool();
    store_ = std::make_shared<const Store>(pool_);
    // A user id no real account has: the prune tests own every run of it.
    user_ =
        9'000'000'000 + static_cast<std::int64_t>(
                            std::hash<std::string>{}(testsupport::uniqueSuffix()) % 1'000'000'000);
  }
  // GoogleTest calls this after a failed assertion too, so a test that stops early still has its
  // runs removed.
  void TearDown() override {
    testsupport::mustExec(*pool_, "DELETE FROM debug_runs WHERE user_id = $1", {user_});
  }

  // A run created daysAgo days ago, with one frame row.
  std::int64_t runAged(int daysAgo, const std::string& demo = "d") {
    // The age is taken from the database's clock, in whole days, so tests can place a run on
    // either side of a cutoff without waiting.
    auto row = pool_->queryRow(ctx(),
                               "INSERT INTO debug_runs (user_id, demo, created_at) VALUES ($1, $2,"
                               " now() - make_interval(days => $3)) RETURNING id",
                               {user_, demo, daysAgo});
    EXPECT_TRUE(row) << row.error().text();
    std::int64_t id = row->int64(0);
    // The one frame row lets a test see whether a run's rows disappear along with it.
    testsupport::mustExec(*pool_,
                          "INSERT INTO debug_rows (run_id, seq, kind, frame, data)"
                          " VALUES ($1, 0, 'frame', 1, '{\"v\":[1]}')",
                          {id});
    return id;
  }

  // Sorted by id, so the result can be compared with a list of runs in the order they were
  // created.
  std::vector<std::int64_t> runsLeft() {
    auto rows =
        pool_->query(ctx(), "SELECT id FROM debug_runs WHERE user_id = $1 ORDER BY id", {user_});
    EXPECT_TRUE(rows);
    std::vector<std::int64_t> ids;
    for (const auto& r : rows->rows)
      ids.push_back(r.int64(0));
    return ids;
  }

  std::shared_ptr<lib::pg::Pool> pool_;
  std::shared_ptr<const Store> store_;
  std::int64_t user_ = 0;
};

// The streamed frame rows are the frame rows the batched reader gives, in order and byte for
// byte, whatever escapes COPY's text form puts into them.
TEST_F(RecordingStore, FrameDataStreamsTheFrameRowsExactly) {
  auto row = pool_->queryRow(ctx(),
                             "INSERT INTO debug_runs (user_id, demo) VALUES ($1, 'd')"
                             " RETURNING id",
                             {user_});
  ASSERT_TRUE(row) << row.error().text();
  std::int64_t id = row->int64(0);
  // The schema and event rows sit between the frame rows to show that they are skipped. The frame
  // rows cover a missing frame number, a negative one, an empty list, backslash escapes inside a
  // string, and a real newline and tab between JSON tokens.
  testsupport::mustExec(*pool_,
                        "INSERT INTO debug_rows (run_id, seq, kind, frame, data) VALUES"
                        " ($1, 0, 'schema', NULL, '{\"columns\":[\"a\"]}'),"
                        " ($1, 1, 'frame', 5, '{\"v\":[1,2.5]}'),"
                        " ($1, 2, 'event', 5, '{\"e\":\"x\"}'),"
                        " ($1, 3, 'frame', NULL, '{\"v\":[3],\"n\":\"a\\\\b\\n\\t\"}'),"
                        " ($1, 4, 'frame', -7, '{\"v\" :\n[1e300,\t-0]}'),"
                        " ($1, 5, 'frame', 9, '{\"v\":[]}')",
                        {id});
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> streamed, batched;
  // Both passes use one reader within a single read, so this also shows that a finished stream
  // leaves the reader usable for the batches.
  auto st = store_->read(ctx(), user_, id, [&](Store::Reader& reader) -> lib::Status {
    if (auto st = reader.frameData([&](const FrameData& r) -> lib::Status {
          streamed.emplace_back(r.seq, r.Frame, std::string(r.data));
          return {};
        });
        !st) {
      return st;
    }
    return reader.frames([&](const std::vector<Row>& batch) -> lib::Status {
      // A NULL frame is turned into 0 here because the streamed row carries a plain number. The
      // final comparison therefore also requires the stream to report NULL as 0.
      for (const auto& r : batch)
        batched.emplace_back(r.seq, r.Frame.value_or(0), r.data);
      return {};
    });
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(batched.size(), 4u);
  // Compared with a literal as well, since two readers that changed the text in the same way would
  // still agree with each other.
  EXPECT_EQ(std::get<2>(batched[1]), "{\"v\":[3],\"n\":\"a\\\\b\\n\\t\"}");
  EXPECT_EQ(streamed, batched);

  // A reader that stops part way ends the reading with its error.
  int calls = 0;
  auto stopped = store_->read(ctx(), user_, id, [&](Store::Reader& reader) {
    return reader.frameData([&](const FrameData&) -> lib::Status {
      // Fails on the second of four frame rows. The count of 2 checked below then proves that no
      // further row was delivered after the error.
      if (++calls == 2) return lib::fail("spool full");
      return {};
    });
  });
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().text().find("spool full"), std::string::npos) << stopped.error().text();
  EXPECT_EQ(calls, 2);

  // Another member's run is not read.
  auto other = store_->read(ctx(), user_ + 1, id, [&](Store::Reader& reader) {
    return reader.frameData([](const FrameData&) -> lib::Status { return {}; });
  });
  ASSERT_FALSE(other);
  // A run that exists but belongs to someone else gives the same error as a run that does not
  // exist.
  EXPECT_TRUE(lib::is(other.error(), ErrNotFound));
}

// An upload's run and rows: numbered in the order written, a frame row whose number cannot be
// written dropped without a number of its own, and on any failure nothing stored, though the
// run's id, once it had one, is still reported.
TEST_F(RecordingStore, AddStoresAnUploadWholeOrNotAtAll) {
  // Makes a source of numbers that hands them to add one at a time and stops as soon as add
  // returns false, so the writer can break off in the middle of a frame. The numbers are moved
  // into the returned function, which can then outlive this call.
  auto values = [](std::vector<double> vs) {
    return [vs = std::move(vs)](auto&& add) {
      for (double v : vs)
        if (!add(v)) return;
    };
  };
  // These totals are stored as given and not counted from the rows: the run reads back with 3
  // frames although only two frame rows are kept.
  const NewRecording recording{
      .UserID = user_, .Demo = "up", .frames = 3, .Events = 2, .bytes = 123};
  auto rows = [&](RowWriter& out) -> lib::Status {
    if (auto st = out.schema("{\"cols\":[\"a\"]}"); !st) return st;
    if (auto st = out.frame(5, values({1.5, 2})); !st) return st;
    // JSON has no way to write NaN, so this frame is dropped, yet the call still succeeds and the
    // upload goes on. Frame -7 then takes number 2, leaving no gap.
    if (auto st = out.frame(6, values({1, std::nan(""), 3})); !st) return st;
    if (auto st = out.frame(-7, values({})); !st) return st;
    if (auto st = out.event(3, "{\"t\":1}"); !st) return st;
    return out.event(std::nullopt, "null");
  };

  Added added = store_->add(ctx(), recording, true, rows);
  ASSERT_FALSE(added.error) << added.error->text();
  ASSERT_TRUE(added.recordingId);
  // Six calls were made and one frame was dropped.
  EXPECT_EQ(added.rows, 5);
  auto got = store_->Get(ctx(), user_, *added.recordingId);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::tie(got->Demo, got->frames, got->Events, got->bytes),
            std::make_tuple(std::string("up"), 3, 2, 123));
  // Casting to text makes a NULL frame comparable and shows the JSON exactly as it was stored.
  auto stored = pool_->query(ctx(),
                             "SELECT seq, kind, COALESCE(frame::text, 'NULL'), data::text"
                             " FROM debug_rows WHERE run_id = $1 ORDER BY seq",
                             {*added.recordingId});
  ASSERT_TRUE(stored) << stored.error().text();
  const std::vector<std::tuple<std::int64_t, std::string, std::string, std::string>> want = {
      {0, "schema", "NULL", "{\"cols\":[\"a\"]}"},
      {1, "frame", "5", "{\"v\":[1.5,2]}"},
      {2, "frame", "-7", "{\"v\":[]}"},
      {3, "event", "3", "{\"t\":1}"},
      {4, "event", "NULL", "null"},
  };
  ASSERT_EQ(stored->rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& r = stored->rows[i];
    EXPECT_EQ(std::make_tuple(r.int64(0), r.text(1), r.text(2), r.text(3)), want[i]) << i;
  }

  // With false the callback must not run at all, and the failure inside it would mark the test if
  // it did.
  Added bare = store_->add(ctx(), recording, false, [](RowWriter&) -> lib::Status {
    ADD_FAILURE() << "no rows asked for";
    return {};
  });
  ASSERT_FALSE(bare.error) << bare.error->text();
  EXPECT_EQ(bare.rows, 0);
  auto none = pool_->queryRow(ctx(), "SELECT count(*) FROM debug_rows WHERE run_id = $1",
                              {bare.recordingId.value_or(0)});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->int64(0), 0);

  auto before = runsLeft();
  // Every row is written before the refusal, so the rollback has to undo a complete upload and not
  // just a partial one.
  Added failed = store_->add(ctx(), recording, true, [&](RowWriter& out) -> lib::Status {
    if (auto st = rows(out); !st) return st;
    return lib::fail("refused");
  });
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "refused");
  EXPECT_TRUE(failed.recordingId) << "the run's row was written before its rows failed";
  // Five rows had been accepted by then, but the count speaks of what is stored, which is nothing.
  EXPECT_EQ(failed.rows, 0);
  EXPECT_EQ(runsLeft(), before) << "rolled back";

  // Creating the pool succeeds even with no server at that address; the failure only appears when
  // add needs a connection. No run row is ever written, so there is no id to report.
  auto dead = lib::pg::Pool::create("postgres://nobody@127.0.0.1:1/none?sslmode=disable").value();
  Added unreachable = Store(dead).add(ctx(), recording, true, rows);
  EXPECT_TRUE(unreachable.error);
  EXPECT_FALSE(unreachable.recordingId);
}

TEST_F(RecordingStore, PruneTakesOldRunsWithTheirRowsAndKeepsRecentOnes) {
  // Ages of 100 to 104 days all lie beyond the 60 day cutoff. Five runs at two per batch take
  // three rounds, 2, 2 and 1, so a prune that stopped after one batch would leave some behind.
  std::vector<std::int64_t> old;
  for (int i = 0; i < 5; ++i)
    old.push_back(runAged(100 + i));
  std::int64_t recent = runAged(10);
  std::int64_t today = runAged(0);

  testsupport::CapturedLog cap;
  // Several batches. Other tests prune the same table meanwhile, so only what is left is
  // certain, not who removed it.
  Pruner pruner(store_, cap.log, {.keepDays = 60, .batch = 2});
  auto n = pruner.pruneOnce();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(runsLeft(), (std::vector<std::int64_t>{recent, today}));
  // The ids are passed as the text of a PostgreSQL array, such as {11,15}, and cover the first and
  // the last of the old runs.
  auto rows = pool_->queryRow(ctx(), "SELECT count(*) FROM debug_rows WHERE run_id = ANY($1)",
                              {"{" + std::to_string(old[0]) + "," + std::to_string(old[4]) + "}"});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->int64(0), 0) << "the rows go with their run";
}

// Zero switches pruning off. Read as a cutoff of zero days, it would remove both of these runs.
TEST_F(RecordingStore, ZeroDaysKeepsEverything) {
  // Younger than any other test's (or a starting site's) cutoff, older than "now".
  std::int64_t older = runAged(20);
  std::int64_t today = runAged(0);
  testsupport::CapturedLog cap;
  Pruner pruner(store_, cap.log, {.keepDays = 0});
  auto n = pruner.pruneOnce();
  ASSERT_TRUE(n);
  // The count can be exact here, because a prune that is switched off does not touch the runs of
  // other tests either.
  EXPECT_EQ(*n, 0);
  pruner.start();  // starts nothing
  pruner.stop();
  EXPECT_EQ(runsLeft(), (std::vector<std::int64_t>{older, today}));
}

TEST_F(RecordingStore, ThePrunerThreadRunsAtStartAndLogsTheCount) {
  runAged(40);  // only this test's cutoff reaches it
  std::int64_t kept = runAged(1);
  testsupport::CapturedLog cap;
  Pruner pruner(store_, cap.log, {.keepDays = 30, .interval = 1h});
  pruner.start();
  // Looks every 50 ms, up to 100 times, so it waits about five seconds at most. With an interval
  // of one hour, only the pass made at start can remove the run in that time.
  for (int i = 0; i < 100 && runsLeft().size() > 1; ++i)
    std::this_thread::sleep_for(50ms);
  pruner.stop();  // also while it waits out its interval
  // The log is read only after stop, because a run is gone from the table before its count can be
  // logged.
  EXPECT_EQ(runsLeft(), (std::vector<std::int64_t>{kept}));
  // The match ends before the number, since the prune works on the whole table and may have
  // counted runs of other tests.
  EXPECT_NE(cap.text().find(R"("level":"INFO","msg":"recordings: pruned old runs","runs":)"),
            std::string::npos)
      << cap.text();
}

TEST_F(RecordingStore, ListPagesNewestFirstAndOnlyTheOwnersRuns) {
  std::vector<std::int64_t> ids;
  // The ages run from 5 days down to 1, so the ids rise from oldest to newest. The indexes 0, 2
  // and 4 are "even", 1 and 3 are "odd".
  for (int i = 0; i < 5; ++i)
    ids.push_back(runAged(5 - i, i % 2 == 0 ? "even" : "odd"));  // the last one newest
  // An empty demo name selects all demos. Pages of two give the indexes 4 and 3, then 2 and 1,
  // then 0, each page starting from the older mark of the one before.
  auto first = store_->list(ctx(), user_, "", std::nullopt, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->recordings.size(), 2u);
  EXPECT_EQ(first->recordings[0].ID, ids[4]);
  EXPECT_EQ(first->recordings[1].ID, ids[3]);
  ASSERT_TRUE(first->older);
  auto second = store_->list(ctx(), user_, "", first->older, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->recordings[0].ID, ids[2]);
  auto last = store_->list(ctx(), user_, "", second->older, 2);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->recordings.size(), 1u);
  EXPECT_EQ(last->recordings[0].ID, ids[0]);
  // The missing mark is how a caller learns that this was the last page.
  EXPECT_FALSE(last->older);

  auto even = store_->list(ctx(), user_, "even", std::nullopt, 10);
  ASSERT_TRUE(even);
  ASSERT_EQ(even->recordings.size(), 3u);
  // The filter also keeps newest first, 4, 2, 0, so the oldest run comes third.
  EXPECT_EQ(even->recordings[2].ID, ids[0]);
  auto demos = store_->Demos(ctx(), user_);
  ASSERT_TRUE(demos);
  // Each name appears once, however many runs carry it.
  EXPECT_EQ(*demos, (std::vector<std::string>{"even", "odd"}));

  auto other = store_->list(ctx(), user_ + 1, "", std::nullopt, 10);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->recordings.empty());
  auto foreign = store_->Get(ctx(), user_ + 1, ids[0]);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(lib::is(foreign.error(), ErrNotFound));
  // Another user's attempt to remove the run is answered as if the run did not exist.
  auto gone = store_->remove(ctx(), user_ + 1, ids[0]);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(lib::is(gone.error(), ErrNotFound));
}

}  // namespace
}  // namespace site::recordings
