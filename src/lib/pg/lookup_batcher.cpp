// The lookup batcher: queued lookups gathered into pipelines on borrowed connections, carried by
// a waiting caller or the carrier thread. Any thread.
#include "lib/pg/lookup_batcher.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/pg/conn.hpp"
#include "lib/pg/pipeline.hpp"
#include "lib/pg/pipeline_poll.hpp"
#include "lib/pg/row.hpp"

namespace lib::pg::detail {

// A queued lookup. It owns its statement, so a caller that stops waiting leaves nothing
// dangling for the pipeline that still carries it.
struct Lookup {
  std::string sql;
  Params params;
  Clock::time_point deadline;
  // Set by the thread carrying its pipeline, outside the batcher's mu_, before done; read by its
  // caller once done.
  std::optional<Result<Row>> result;
  bool sent = false;           // taken into a pipeline; guarded by the batcher's mu_
  bool done = false;           // guarded by the batcher's mu_
  std::condition_variable cv;  // waited on with the batcher's mu_
  RowThen then;                // set for lookupAsync: no one waits on cv
};

namespace {

constexpr std::size_t kMaxPipeline = 64;

// Each lookup goes as its own statement, all of them in one write and under one sync, so
// that the server ends one implicit transaction for the lot and answers in one write too
// (libpq before 17 flushes at every sync). A lookup that fails on the server aborts those
// after it: they run again, each on its own, once the pipeline is through, so an error stays
// with its statement. Fills out[i] for every lookup answered; a failure of the connection
// itself is the result.
Status runPipeline(Call& call, const std::vector<std::shared_ptr<Lookup>>& items,
                   std::vector<std::optional<Result<Row>>>& out) {
  PolledPipeline pipe(call, "query", items.size());
  if (auto st = pipe.enter(); !st) return st;
  for (const auto& it : items) {
    if (auto st = pipe.send(it->sql, it->params); !st) return st;
  }
  if (auto st = pipe.sync(); !st) return st;

  std::vector<std::size_t> again;  // aborted by another's error, or a stale cached statement
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto answer = pipe.answer();
    if (!answer) return fail(answer.error());
    if (answer->stale || (!answer->error && answer->aborted)) {
      again.push_back(i);
    } else if (answer->error) {
      out[i] = fail(std::move(*answer->error));
    } else if (!answer->result) {
      out[i] = fail("query: no result");
    } else {
      out[i] = firstRow(answer->result.get());
    }
  }
  Pipeline::Answer none;
  auto sync = pipe.step(none);
  if (!sync) return fail(sync.error());
  if (*sync != Pipeline::Step::Synced) {
    return call.lost(false, Error("query: pipeline out of step"));
  }
  if (auto st = pipe.exit(); !st) return st;
  for (std::size_t i : again) {
    auto r = call.run(items[i]->sql, items[i]->params);
    if (!r) {
      if (call.broken()) return fail(r.error());
      out[i] = fail(r.error());
    } else {
      out[i] = firstRow(r->get());
    }
  }
  return {};
}

}  // namespace

// Takes what is queued into one pipeline, runs it with mu_ released and completes it. Callbacks
// of lookupAsync run here, outside the lock.
void LookupBatcher::carryBatch(std::unique_lock<std::mutex>& lk) {
  ++flushing_;
  std::vector<std::shared_ptr<Lookup>> batch;
  while (!pending_.empty() && batch.size() < kMaxPipeline) {
    batch.push_back(std::move(pending_.front()));
    pending_.pop_front();
    batch.back()->sent = true;
  }
  lk.unlock();
  runBatch(batch);
  lk.lock();
  --flushing_;
  bool callbacks = false;
  for (auto& l : batch) {
    l->done = true;
    if (l->then) {
      callbacks = true;
    } else {
      l->cv.notify_one();
    }
  }
  // The freed slot goes to the longest waiter, or to the carrier when that is no caller.
  if (!pending_.empty()) {
    if (pending_.front()->then) {
      carrierCv_.notify_one();
    } else {
      pending_.front()->cv.notify_one();
    }
  }
  if (!callbacks) return;
  lk.unlock();
  for (auto& l : batch) {
    if (l->then) l->then(std::move(*l->result));
  }
  lk.lock();
}

void LookupBatcher::carry() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (!pending_.empty() && flushing_ < std::max(1, conns_)) {
      carryBatch(lk);
      continue;
    }
    carrierCv_.wait(lk);
  }
}

// Runs one pipeline of queued lookups and hands each its result.
void LookupBatcher::runBatch(const std::vector<std::shared_ptr<Lookup>>& batch) {
  Clock::time_point deadline = batch.front()->deadline;
  for (const auto& l : batch)
    deadline = std::max(deadline, l->deadline);
  // Not any one caller's context: one that goes away must not fail the others' lookups.
  Context ctx = Context().withDeadline(deadline);
  std::vector<std::optional<Result<Row>>> out;
  auto st = borrow_(ctx, [&](Call& call) {
    out.assign(batch.size(), std::nullopt);
    return runPipeline(call, batch, out);
  });
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i < out.size() && out[i]) {
      batch[i]->result = std::move(*out[i]);
    } else {
      batch[i]->result = st ? fail("query: no result") : fail(st.error());
    }
  }
}

Result<Row> LookupBatcher::lookup(const Context& ctx, Clock::time_point deadline,
                                  std::string_view sql, const Params& params) {
  if (auto e = expired(ctx, deadline)) return failWrap("acquire connection", *e);
  auto self = std::make_shared<Lookup>();
  self->sql.assign(sql);
  self->params = params;
  self->deadline = deadline;

  std::unique_lock lk(mu_);
  pending_.push_back(self);
  while (!self->done) {
    if (flushing_ < conns_ && !pending_.empty()) {
      // This caller carries what is queued, its own lookup or not.
      carryBatch(lk);
      continue;
    }
    if (auto e = expired(ctx, deadline)) {
      if (!self->sent) {
        pending_.erase(std::find(pending_.begin(), pending_.end(), self));
        return failWrap("acquire connection", *e);
      }
      return failWrap("query", *e);
    }
    self->cv.wait_until(lk, std::min(deadline, Clock::now() + kWaitSlice));
  }
  return std::move(*self->result);
}

void LookupBatcher::lookupAsync(Clock::time_point deadline, std::string_view sql,
                                const Params& params, RowThen then) {
  auto self = std::make_shared<Lookup>();
  self->sql.assign(sql);
  self->params = params;
  self->deadline = deadline;
  self->then = std::move(then);
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    self->then(fail(ErrPoolClosed));
    return;
  }
  if (!carrier_.joinable()) {
    carrier_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "pg-lookup");
      carry();
    });
  }
  pending_.push_back(std::move(self));
  if (flushing_ < std::max(1, conns_)) carrierCv_.notify_one();
}

void LookupBatcher::stop() {
  std::thread carrier;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    carrier = std::move(carrier_);
  }
  carrierCv_.notify_all();
  if (carrier.joinable()) carrier.join();
  // Queued callbacks still get their answer.
  std::vector<std::shared_ptr<Lookup>> orphans;
  {
    std::lock_guard lk(mu_);
    for (auto& l : pending_) {
      if (l->then) orphans.push_back(l);
    }
    std::erase_if(pending_, [](const auto& l) { return static_cast<bool>(l->then); });
  }
  for (auto& l : orphans)
    l->then(fail(ErrPoolClosed));
}

}  // namespace lib::pg::detail
