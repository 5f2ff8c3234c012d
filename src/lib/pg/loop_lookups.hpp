#pragma once

// Short lookups answered on an event loop's own database connection, so that a request which
// needs one never leaves its I/O thread. The loop's thread only, unless said otherwise; debug
// builds assert it.
//
// How it works:
// - One connection per loop, non-blocking and in pipeline mode (the pipeline core's loop driver,
//   pipeline_loop.hpp). The lookups made during a loop round are sent together when the round
//   ends, under one sync; their answers are read as the socket turns readable and handed to their
//   callers on the loop's thread.
// - Each SQL text is prepared on the connection the first time it is used.
// - Whatever is not a clean answer goes to the pool's shared lookups (Pool::lookupRowAsync's
//   path off the loop), which give the lookup its final answer: no connection yet, a connection
//   lost with lookups out, a server error (and the lookups after it under the same sync, which
//   the server skipped), a deadline passed while the server stayed silent. So callers see the
//   answers and errors they would see there, and a failure costs one more round trip, no more.
// - The connection is opened on a short-lived thread of its own, at most once a second, so a
//   database that is down or slow to answer never blocks the loop.

#include <functional>
#include <memory>
#include <string_view>

#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"
#include "lib/pg/pg.hpp"

namespace lib::pg {

// What the loop lends. LoopLookups calls these on the loop's thread, except post.
class LoopPort {
 public:
  // From now until fd is closed, every readiness change of fd (edge-triggered: readable,
  // writable, broken) calls LoopLookups::onReady.
  virtual void watch(int fd) = 0;
  // Calls LoopLookups::onRoundEnd once, at the end of the current round.
  virtual void atRoundEnd() = 0;
  // Calls LoopLookups::onTimer at `when` (one time pending; a new one replaces it).
  virtual void wakeAt(Clock::time_point when) = 0;
  // Runs fn on the loop's thread. Any thread.
  virtual void post(std::function<void()> fn) = 0;

 protected:
  ~LoopPort() = default;
};

class LoopLookups {
 public:
  using Then = RowThen;

  // Made on the loop's thread, which it then serves: Pool::lookupRowAsync on this thread for
  // this pool comes here. The port must outlive it.
  LoopLookups(std::shared_ptr<Pool> pool, LoopPort& port);
  // Hands what is still out to the shared lookups, waits for a connect under way, and closes
  // the connection.
  ~LoopLookups();
  LoopLookups(const LoopLookups&) = delete;
  LoopLookups& operator=(const LoopLookups&) = delete;

  // The one serving this thread for pool, if any.
  static LoopLookups* forThread(const Pool& pool);

  // Whether the caller is on the loop's thread: the one that made this. Any thread.
  bool inThread() const;

  // Queues the lookup for this round; then gets its result on this thread, or, when the
  // lookup is handed over, on a pool thread (as Pool::lookupRowAsync says).
  void lookup(Clock::time_point deadline, std::string_view sql, const Params& params, Then then);

  // The port's calls.
  void onReady();
  void onRoundEnd();
  void onTimer();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared only with its own posted work, which checks it lives
};

}  // namespace lib::pg
