#include "lib/pg/call.hpp"

#include <poll.h>

#include <algorithm>
#include <memory>

#include "lib/pg/row.hpp"

namespace lib::pg::detail {

namespace {

struct CancelFreer {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};

}  // namespace

int sendStatement(PGconn* pg, std::string_view name, const std::string& sql, const Params& params) {
  std::size_t n = params.size();
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& v = params[i].value();
    values[i] = v ? v->data() : nullptr;
    lengths[i] = v ? static_cast<int>(v->size()) : 0;
    formats[i] = params[i].binary() ? 1 : 0;
  }
  if (!name.empty()) {
    return PQsendQueryPrepared(pg, std::string(name).c_str(), static_cast<int>(n), values.data(),
                               lengths.data(), formats.data(), 0);
  }
  return PQsendQueryParams(pg, sql.c_str(), static_cast<int>(n), nullptr, values.data(),
                           lengths.data(), formats.data(), 0);
}

Result<ResultHandle> Call::run(std::string_view sql, const Params& params) {
  bool cached = false;
  auto r = runOnce(sql, params, cached);
  // A cached statement the server no longer has, or whose result type a schema change
  // altered, fails at bind time before running: prepare it afresh and run it again. Not inside
  // a transaction, which the failure has ended.
  if (!r && cached && !c_.broken && PQtransactionStatus(pg_) == PQTRANS_IDLE &&
      (r.error().sqlstate() == "26000" || r.error().sqlstate() == "0A000")) {
    c_.prepared.erase(std::string(sql));
    r = runOnce(sql, params, cached);
  }
  return r;
}

Status Call::batch(const std::vector<Statement>& stmts) {
  if (PQenterPipelineMode(pg_) == 0) return lost(true);
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    if (sendStatement(pg_, "", stmts[i].sql, stmts[i].params) == 0) return lost(i == 0);
  }
  if (PQpipelineSync(pg_) == 0) return lost(false);
  if (auto st = flush("batch"); !st) return st;

  // Every statement answers with its results and a NULL; the first error aborts the rest,
  // which then answer PIPELINE_ABORTED. The sync result closes the implicit transaction.
  std::optional<Error> first;
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    while (true) {
      auto r = next("batch");
      if (!r) return fail(r.error());
      if (!*r) break;
      auto status = PQresultStatus(r->get());
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
        if (PQstatus(pg_) != CONNECTION_OK) return lost(false, resultError(r->get()));
        if (!first) first = resultError(r->get());
      }
    }
  }
  auto sync = next("batch");
  if (!sync) return fail(sync.error());
  if (PQstatus(pg_) != CONNECTION_OK) return lost(false);
  if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) {
    return lost(false, Error("batch: pipeline out of step"));
  }
  if (PQexitPipelineMode(pg_) == 0) return lost(false);
  if (first) return fail(*first);
  return {};
}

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
  if (PQsendQuery(pg_, std::string(sql).c_str()) == 0) return lost(false);
  if (auto st = flush("copy"); !st) return st;
  auto r = next("copy");
  if (!r) return fail(r.error());
  if (*r && PQresultStatus(r->get()) == PGRES_COPY_IN) return {};
  if (*r &&
      (PQresultStatus(r->get()) == PGRES_COPY_OUT || PQresultStatus(r->get()) == PGRES_COPY_BOTH)) {
    return lost(false, Error("copy: not a COPY FROM STDIN statement"));
  }
  // An error, or a statement of another kind: its results are read to the end.
  Error err = !*r ? Error("copy: no result")
              : PQresultStatus(r->get()) == PGRES_FATAL_ERROR
                  ? resultError(r->get())
                  : Error("copy: not a COPY FROM STDIN statement");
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
    auto n = std::min(data.size(), kMaxPiece);
    int r = PQputCopyData(pg_, data.data(), static_cast<int>(n));
    if (r < 0) return lost(false);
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
    int n = PQgetCopyData(pg_, &buf, 1);
    if (n > 0) {
      Status st = fn(std::string_view(buf, static_cast<std::size_t>(n)));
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
  if (!c_.broken && !simple("ROLLBACK", "rollback")) c_.broken = true;
  return st;
}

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

Result<ResultHandle> Call::runOnce(std::string_view sql, const Params& params, bool& cached) {
  const std::string* name = nullptr;
  std::string key(sql);
  if (auto it = c_.prepared.find(key); it != c_.prepared.end()) {
    name = &it->second;
    cached = true;
  } else if (c_.prepared.size() < kMaxPrepared) {
    std::string stmt = "s" + std::to_string(++c_.statements);
    if (PQsendPrepare(pg_, stmt.c_str(), key.c_str(), static_cast<int>(params.size()), nullptr) ==
        0) {
      return lost(true);
    }
    auto prepared = finish("prepare");
    if (!prepared) {
      // A statement that was only being prepared had no effect: safe to retry elsewhere.
      if (c_.broken && !aborted_) notSent = true;
      return fail(prepared.error());
    }
    name = &c_.prepared.emplace(std::move(key), std::move(stmt)).first->second;
  }

  int sent = sendStatement(pg_, name != nullptr ? std::string_view(*name) : "", key, params);
  if (sent == 0) return lost(true);
  return finish("query");
}

Status Call::flush(std::string_view what) {
  while (true) {
    int r = PQflush(pg_);
    if (r == 0) return {};
    if (r < 0) return lost(true);
    auto ready = waitSocket(PQsocket(pg_), POLLIN | POLLOUT, ctx_, deadline_);
    if (!ready) return abort(what, ready.error());
    if ((*ready & (POLLIN | POLLERR | POLLHUP)) && PQconsumeInput(pg_) == 0) return lost(true);
  }
}

Result<ResultHandle> Call::next(std::string_view what) {
  while (PQisBusy(pg_)) {
    auto ready = waitSocket(PQsocket(pg_), POLLIN, ctx_, deadline_);
    if (!ready) return abort(what, ready.error());
    if (PQconsumeInput(pg_) == 0) return lost(false);
  }
  return ResultHandle(PQgetResult(pg_));
}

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
  std::unique_ptr<PGcancel, CancelFreer> cancel(PQgetCancel(pg_));
  if (cancel) {
    char buf[256];
    PQcancel(cancel.get(), buf, sizeof buf);
  }
  return failWrap(what, std::move(why));
}

}  // namespace lib::pg::detail
