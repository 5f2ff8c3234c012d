#pragma once

// The lookup batcher behind Pool::lookupRow and lookupRowAsync: short read-only lookups that
// many callers make at once share round trips. Thread-safe.
//
// How it works:
// - At most `conns` pipelines are in flight, each on a connection borrowed from the pool. A
//   lookup that finds a slot free runs at once, alone; one that finds none waits in a queue, and
//   whoever frees a slot takes up to 64 queued lookups into the next pipeline. So a quiet pool
//   answers a lookup in one round trip, and a busy one gathers the next pipeline while the
//   current ones are out.
// - Who carries a pipeline: a waiting caller of lookup(), its own lookup among them or not; for
//   lookupAsync, whose callers never wait, the carrier thread (started on first use). A freed
//   slot goes to the longest waiter, or to the carrier when that waiter is an async lookup.
// - In the pipeline each lookup is its own statement (prepared once per connection), all sent in
//   one write under one sync: one round trip, and one implicit transaction for the lot.
// - A failed lookup stays with its own caller. On the server, an error in one statement aborts
//   the statements after it in that transaction; those are not failed with it. Once the pipeline
//   is through, each aborted lookup runs again alone, on the same connection, and gets its own
//   answer. The failing lookup gets its error; a cached statement the server no longer knows
//   (or whose result type a schema change altered) is prepared afresh and run again the same
//   way. Only a failure of the connection itself fails the lookups it leaves unanswered (a
//   connection found dead before anything was sent is replaced and the pipeline sent again).
// - The pipeline runs under the latest deadline of its lookups and no caller's context, so a
//   caller that goes away does not cancel the others' lookups. That caller stops waiting; its
//   statement may still run.
// - lookupAsync's callbacks run on the thread that carried the pipeline, after it and outside
//   the batcher's lock.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"
#include "lib/pg/call.hpp"
#include "lib/pg/pg.hpp"

namespace lib::pg::detail {

struct Lookup;

class LookupBatcher {
 public:
  // Borrows a connection and runs fn on it, with the pool's rules for connections that fail.
  using Borrow = std::function<Status(const Context&, const std::function<Status(Call&)>&)>;

  // conns: pipelines in flight at most (lookupAsync treats 0 as 1).
  LookupBatcher(int conns, Borrow borrow) : conns_(conns), borrow_(std::move(borrow)) {}
  ~LookupBatcher() { stop(); }
  LookupBatcher(const LookupBatcher&) = delete;
  LookupBatcher& operator=(const LookupBatcher&) = delete;

  // Waits for the lookup's row until ctx ends or deadline passes.
  Result<Row> lookup(const Context& ctx, Clock::time_point deadline, std::string_view sql,
                     const Params& params);
  // Queues the lookup; then gets its result on a batcher thread, or ErrPoolClosed once stopped.
  void lookupAsync(Clock::time_point deadline, std::string_view sql, const Params& params,
                   RowThen then);
  // Ends the carrier thread; queued async lookups get ErrPoolClosed, as do later ones.
  void stop();

 private:
  void carryBatch(std::unique_lock<std::mutex>& lk);
  void carry();
  void runBatch(const std::vector<std::shared_ptr<Lookup>>& batch);

  const int conns_;
  const Borrow borrow_;
  // Guards pending_, flushing_, carrier_ and stopped_, and each queued lookup's sent and done.
  std::mutex mu_;
  std::deque<std::shared_ptr<Lookup>> pending_;  // guarded by mu_
  int flushing_ = 0;                             // pipelines in flight; guarded by mu_
  std::thread carrier_;                          // guarded by mu_
  std::condition_variable carrierCv_;            // waited on with mu_
  bool stopped_ = false;                         // guarded by mu_
};

}  // namespace lib::pg::detail
