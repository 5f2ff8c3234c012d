// A call: statements on one borrowed connection, its socket polled while the server works. The
// thread that borrowed the connection.
#include "lib/pg/call.hpp"

#include <poll.h>

#include <algorithm>
#include <memory>

#include "lib/pg/pipeline.hpp"
#include "lib/pg/pipeline_poll.hpp"
#include "lib/pg/row.hpp"

namespace lib::pg::detail {

namespace {

// Lets the unique_ptr in abort release the cancel handle however that function returns.
struct CancelFreer {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};

}  // namespace

// Runs the text at most twice. runOnce fills plan, which tells whether the failed attempt used a
// cached statement and under which name. An error of any other kind goes back after the first
// attempt.
Result<ResultHandle> Call::run(std::string_view sql, const Params& params) {
  StatementCache::Plan plan;
  auto r = runOnce(sql, params, plan);
  // A cached statement the server no longer has, or whose result type a schema change
  // altered, fails at bind time before running: prepare it afresh and run it again. Not inside
  // a transaction, which the failure has ended.
  if (!r && plan.cached && !c_.broken && PQtransactionStatus(pg_) == PQTRANS_IDLE &&
      isStaleStatement(r.error().sqlstate())) {
    // The old name goes first, so that the second runOnce plans the text anew instead of meeting
    // the same stale entry.
    c_.statements.forget(plan.name);
    r = runOnce(sql, params, plan);
  }
  return r;
}

Status Call::batch(const std::vector<Statement>& stmts) {
  PolledPipeline pipe(*this, "batch", stmts.size());
  if (auto st = pipe.enter(); !st) return st;
  for (const auto& stmt : stmts) {
    if (auto st = pipe.send(stmt.sql, stmt.params, false); !st) return st;
  }
  if (auto st = pipe.sync(); !st) return st;

  // The first error aborts the rest, which then answer PIPELINE_ABORTED. The sync result
  // closes the implicit transaction.
  std::optional<Error> first;
  // Reads one answer per statement even after an error, so that the sync result is next in line.
  // If the second of three fails, its error is kept in first, the third's answer is read and
  // passed over, and the second's error is returned at the end.
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    auto answer = pipe.answer();
    if (!answer) return fail(answer.error());
    if (answer->error && answer->refused && !first) first = std::move(answer->error);
  }
  Pipeline::Answer none;
  auto sync = pipe.step(none);
  if (!sync) return fail(sync.error());
  // Checked before the step, so that a dead connection is reported with libpq's own message and
  // not as a pipeline out of step.
  if (PQstatus(pg_) != CONNECTION_OK) return lost(false);
  if (*sync != Pipeline::Step::Synced) return lost(false, Error("batch: pipeline out of step"));
  // Pipeline mode is left before a statement's error is returned: such an error does not mark the
  // connection broken, so it must be fit for ordinary statements again.
  if (auto st = pipe.exit(); !st) return st;
  if (first) return fail(*first);
  return {};
}

// Goes through abort, so a returned error also means the connection is already marked broken;
// nullopt means carry on.
std::optional<Error> Call::timeUp(std::string_view what) {
  if (auto e = expired(ctx_, deadline_)) return abort(what, *e).error();
  return std::nullopt;
}

Status Call::simple(const char* sql, std::string_view what) {
  if (auto e = timeUp(what)) return fail(*e);
  if (PQsendQuery(pg_, sql) == 0) return lost(true);
  auto r = finish(what);
  if (!r) return fail(r.error());
  return {};
}

Status Call::copyStart(std::string_view sql) {
  if (auto e = timeUp("copy")) return fail(*e);
  // The copy supplies the ending NUL that libpq needs and a string_view does not promise.
  if (PQsendQuery(pg_, std::string(sql).c_str()) == 0) return lost(false);
  if (auto st = flush("copy"); !st) return st;
  auto r = next("copy");
  if (!r) return fail(r.error());
  if (*r && PQresultStatus(r->get()) == PGRES_COPY_IN) return {};
  // PQgetResult keeps answering with the same COPY status until the data has been drained, so
  // reading on to the null result would not end. The connection is given up instead.
  if (*r &&
      (PQresultStatus(r->get()) == PGRES_COPY_OUT || PQresultStatus(r->get()) == PGRES_COPY_BOTH)) {
    return lost(false, Error("copy: not a COPY FROM STDIN statement"));
  }
  // An error, or a statement of another kind: its results are read to the end.
  Error err = !*r ? Error("copy: no result")
              : PQresultStatus(r->get()) == PGRES_FATAL_ERROR
                  ? resultError(r->get())
                  : Error("copy: not a COPY FROM STDIN statement");
  // The error was built above because each turn replaces r and frees the result it came from.
  while (*r) {
    r = next("copy");
    if (!r) return fail(r.error());
  }
  if (PQstatus(pg_) != CONNECTION_OK) return lost(false, err);
  return fail(err);
}

Status Call::copyData(std::string_view data) {
  if (auto e = timeUp("copy")) return fail(*e);
  constexpr std::size_t kMaxPiece = 1 << 30;  // libpq takes an int
  while (!data.empty()) {
    // A view of 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB, each length fitting an int.
    auto n = std::min(data.size(), kMaxPiece);
    int r = PQputCopyData(pg_, data.data(), static_cast<int>(n));
    if (r < 0) return lost(false);
    // Zero means that libpq's buffers are full and it took none of the piece. data has not
    // advanced, so the same piece is offered again after the flush.
    if (r == 0) {
      if (auto st = flush("copy"); !st) return st;
      continue;
    }
    data.remove_prefix(n);
  }
  return flush("copy");
}

Result<std::int64_t> Call::copyEnd(const char* why) {
  if (auto e = timeUp("copy")) return fail(*e);
  while (true) {
    // As with the data, 0 means not queued yet. 1 means only queued: finish below does the sending
    // and reads the statement's result. With why set that result is an error, so the call then
    // returns a failure.
    int r = PQputCopyEnd(pg_, why);
    if (r < 0) return lost(false);
    if (r == 1) break;
    if (auto st = flush("copy"); !st) return fail(st.error());
  }
  auto r = finish("copy");
  if (!r) return fail(r.error());
  return rowsAffected(r->get());
}

Result<std::int64_t> Call::copyOut(std::string_view sql,
                                   const std::function<Status(std::string_view)>& fn) {
  if (auto e = timeUp("copy")) return fail(*e);
  if (PQsendQuery(pg_, std::string(sql).c_str()) == 0) return lost(false);
  if (auto st = flush("copy"); !st) return fail(st.error());
  auto r = next("copy");
  if (!r) return fail(r.error());
  if (!*r || PQresultStatus(r->get()) != PGRES_COPY_OUT) {
    // A COPY FROM STDIN would now wait for data that nobody here will send.
    if (*r && PQresultStatus(r->get()) == PGRES_COPY_IN) {
      return lost(false, Error("copy: not a COPY TO STDOUT statement"));
    }
    Error err = *r && PQresultStatus(r->get()) == PGRES_FATAL_ERROR
                    ? resultError(r->get())
                    : Error("copy: not a COPY TO STDOUT statement");
    while (*r) {
      r = next("copy");
      if (!r) return fail(r.error());
    }
    if (PQstatus(pg_) != CONNECTION_OK) return lost(false, err);
    return fail(err);
  }

  while (true) {
    char* buf = nullptr;
    // The last argument asks for no blocking: a positive n is a row's length, 0 means no whole row
    // yet, -1 the end of the data and -2 an error.
    int n = PQgetCopyData(pg_, &buf, 1);
    if (n > 0) {
      Status st = fn(std::string_view(buf, static_cast<std::size_t>(n)));
      // Freed before fn's status is looked at, so both ways out release it. The view given to fn
      // is valid only during that call.
      PQfreemem(buf);
      if (!st) return abort("copy", st.error());
      continue;
    }
    if (n == -1) break;
    if (n < -1) return lost(false);
    // Nothing whole buffered: wait for more, minding the deadline between rows.
    if (auto e = timeUp("copy")) return fail(*e);
    auto ready = waitSocket(PQsocket(pg_), POLLIN, ctx_, deadline_);
    if (!ready) return abort("copy", ready.error());
    if (PQconsumeInput(pg_) == 0) return lost(false);
  }
  // An error part way (a failing expression, a cancel) arrives as the statement's result.
  auto done = finish("copy");
  if (!done) return fail(done.error());
  return rowsAffected(done->get());
}

// Settles st first, then acts on it once: COMMIT if it is still a success, otherwise ROLLBACK,
// with the first error returned whatever the rollback does.
Status Call::endTransaction(Status st, bool copying) {
  if (c_.broken) return st ? fail("commit: connection lost") : st;
  if (copying) {
    // The server drops the rows copied so far and fails the statement, as expected here.
    (void)copyEnd("COPY abandoned");
    if (st) st = fail("commit: COPY left unfinished");
  } else if (st && PQtransactionStatus(pg_) != PQTRANS_INTRANS) {
    st = fail("commit: a statement of the transaction failed");
  }
  if (st) return simple("COMMIT", "commit");
  // broken is tested again because copyEnd may have lost the connection since the check at the
  // top.
  if (!c_.broken && !simple("ROLLBACK", "rollback")) c_.broken = true;
  return st;
}

// Does its own reading instead of using finish, which would take an empty query's status for an
// error. The first error is kept while the remaining results are read.
Status Call::script(std::string_view sql) {
  if (PQsendQuery(pg_, std::string(sql).c_str()) == 0) return lost(true);
  if (auto st = flush("script"); !st) return st;
  std::optional<Error> err;
  while (true) {
    auto r = next("script");
    if (!r) return fail(r.error());
    if (!*r) break;
    auto status = PQresultStatus(r->get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY &&
        !err) {
      err = resultError(r->get());
    }
  }
  if (PQstatus(pg_) != CONNECTION_OK) return lost(false, err);
  if (err) return fail(*err);
  return {};
}

Result<ResultHandle> Call::runOnce(std::string_view sql, const Params& params,
                                   StatementCache::Plan& plan) {
  plan = c_.statements.plan(sql);
  // libpq takes the text ended by a NUL; a statement run by name needs none.
  std::string text;
  if (plan.name.empty() || plan.prepare) text.assign(sql);
  if (plan.prepare) {
    if (sendPrepare(pg_, plan.name, text.c_str(), params.size()) == 0) return lost(true);
    auto prepared = finish("prepare");
    c_.statements.settle(plan.name, prepared.has_value());
    if (!prepared) {
      // A statement that was only being prepared had no effect: safe to retry elsewhere.
      if (c_.broken && !aborted_) notSent = true;
      return fail(prepared.error());
    }
  }
  if (sendStatement(pg_, plan.name, text.c_str(), params) == 0) return lost(true);
  return finish("query");
}

Status Call::flush(std::string_view what) {
  while (true) {
    int r = PQflush(pg_);
    if (r == 0) return {};
    if (r < 0) return lost(true);
    // Waits for reading too: a server blocked on sending its results stops taking input, and the
    // write side would then never open.
    auto ready = waitSocket(PQsocket(pg_), POLLIN | POLLOUT, ctx_, deadline_);
    if (!ready) return abort(what, ready.error());
    // Errors and hang-ups also go to PQconsumeInput, so that libpq notices the failure and has a
    // message for lost to report.
    if ((*ready & (POLLIN | POLLERR | POLLHUP)) && PQconsumeInput(pg_) == 0) return lost(true);
  }
}

Status Call::awaitInput(std::string_view what) {
  auto ready = waitSocket(PQsocket(pg_), POLLIN, ctx_, deadline_);
  if (!ready) return abort(what, ready.error());
  if (PQconsumeInput(pg_) == 0) return lost(false);
  return {};
}

Result<ResultHandle> Call::next(std::string_view what) {
  // PQgetResult blocks while libpq is busy, which would bypass the deadline, so it is called only
  // once a result is ready.
  while (PQisBusy(pg_)) {
    if (auto st = awaitInput(what); !st) return fail(st.error());
  }
  return ResultHandle(PQgetResult(pg_));
}

// Reads up to the null result even after an error, since libpq accepts no new statement before
// that.
Result<ResultHandle> Call::finish(std::string_view what) {
  if (auto st = flush(what); !st) return fail(st.error());
  ResultHandle kept;
  std::optional<Error> err;
  while (true) {
    auto r = next(what);
    if (!r) return fail(r.error());
    if (!*r) break;
    auto status = PQresultStatus(r->get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (!err) err = resultError(r->get());
    } else if (!kept) {
      kept = std::move(*r);
    }
  }
  // Comes before the plain error return: a server shutting down sends an error and then closes,
  // and that error must also mark the connection broken.
  if (PQstatus(pg_) != CONNECTION_OK) return lost(false, err);
  if (err) return fail(*err);
  if (!kept) return lost(false, Error(std::string(what) + ": no result"));
  return kept;
}

std::unexpected<Error> Call::lost(bool beforeSending, std::optional<Error> err) {
  c_.broken = true;
  notSent = beforeSending;
  return fail(err ? *err : Error(connError(pg_)));
}

std::unexpected<Error> Call::abort(std::string_view what, Error why) {
  c_.broken = true;
  aborted_ = true;
  // PQcancel uses a connection of its own, so it works while this one is in the middle of a reply.
  // Its outcome is ignored, as this connection is dropped either way.
  std::unique_ptr<PGcancel, CancelFreer> cancel(PQgetCancel(pg_));
  if (cancel) {
    char buf[256];
    PQcancel(cancel.get(), buf, sizeof buf);
  }
  return failWrap(what, std::move(why));
}

}  // namespace lib::pg::detail
