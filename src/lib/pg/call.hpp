#pragma once

// A call: statements run on one borrowed connection, each bounded by the caller's context and
// the call's deadline, with libpq's non-blocking protocol driven by hand so that a deadline or a
// cancellation is noticed while the server works. Used by the thread that borrowed the
// connection.

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"
#include "lib/pg/conn.hpp"
#include "lib/pg/pg.hpp"
#include "lib/pg/statements.hpp"

namespace lib::pg::detail {

class Call {
 public:
  Call(Conn& c, const Context& ctx, Clock::time_point deadline)
      : c_(c), pg_(c.pg.get()), ctx_(ctx), deadline_(deadline) {}

  // Set when the call failed before anything reached the server, so retrying is safe.
  bool notSent = false;

  // One statement, prepared on first use (up to kMaxPrepared texts per connection) in a round
  // trip of its own; its first result.
  Result<ResultHandle> run(std::string_view sql, const Params& params);
  // All statements in one pipeline under one sync, unprepared: one implicit transaction, all or
  // none.
  Status batch(const std::vector<Statement>& stmts);

  bool broken() const { return c_.broken; }

  // The call's time is up: nothing more is sent, and the connection, which may be inside a
  // transaction, is dropped.
  std::optional<Error> timeUp(std::string_view what);
  // A statement without parameters in the simple protocol (BEGIN, COMMIT, ROLLBACK).
  Status simple(const char* sql, std::string_view what);

  // COPY ... FROM STDIN started; any other statement fails and is read to its end.
  Status copyStart(std::string_view sql);
  // libpq queues the data, growing its buffer when it must; it is sent before this returns, so
  // what a caller hands over is never held twice for long.
  Status copyData(std::string_view data);
  // Ends the COPY; with why set, fails it on the server instead.
  Result<std::int64_t> copyEnd(const char* why = nullptr);
  // COPY ... TO STDOUT run whole, each row handed to fn as it arrives; the rows copied. When fn
  // fails the statement is cancelled and the connection dropped: libpq has no way to stop a
  // COPY OUT short and keep the connection.
  Result<std::int64_t> copyOut(std::string_view sql,
                               const std::function<Status(std::string_view)>& fn);
  // Ends the transaction that fn ran in, given fn's result: COMMIT when all went well, else
  // ROLLBACK. A connection that cannot be brought back to idle is dropped, which ends the
  // transaction too.
  Status endTransaction(Status st, bool copying);
  // A text of several statements by the simple protocol. An empty text (comments only) is no
  // error.
  Status script(std::string_view sql);

  // The protocol steps, for the pipeline's polling driver (pipeline_poll.hpp).
  Conn& conn() { return c_; }
  PGconn* pg() { return pg_; }
  // Sends what libpq buffered, reading meanwhile so that neither side stalls.
  Status flush(std::string_view what);
  // Waits for the socket to turn readable and reads what came.
  Status awaitInput(std::string_view what);
  // The next result, or null at the end of the current statement's results.
  Result<ResultHandle> next(std::string_view what);
  // The connection failed: it is discarded, and retried elsewhere if nothing was sent.
  std::unexpected<Error> lost(bool beforeSending, std::optional<Error> err = std::nullopt);

 private:
  // plan: how the text ran, from the connection's statement cache.
  Result<ResultHandle> runOnce(std::string_view sql, const Params& params,
                               StatementCache::Plan& plan);
  // Flushes, then reads every result of the statement; keeps the first, fails on any error.
  Result<ResultHandle> finish(std::string_view what);
  // The context ended mid-statement: cancel it on the server and drop the connection, whose
  // protocol state is unknown now.
  std::unexpected<Error> abort(std::string_view what, Error why);

  Conn& c_;
  PGconn* pg_;
  const Context& ctx_;
  Clock::time_point deadline_;
  bool aborted_ = false;
};

}  // namespace lib::pg::detail
