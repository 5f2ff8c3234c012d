#include "lib/pg/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace lib::pg {

namespace {

using namespace std::chrono_literals;

// How often a blocked wait looks at its context for cancellation.
constexpr auto kWaitSlice = 50ms;
// Statements beyond this many distinct texts per connection run unprepared.
constexpr std::size_t kMaxPrepared = 256;
// Settings every connection gets, so that the text forms the row readers decode are fixed.
constexpr std::string_view kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO -c bytea_output=hex";

std::string trimmed(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  return std::string(s);
}

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct ConninfoFreer {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
struct CancelFreer {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

void ignoreNotice(void*, const char*) {}

// ---- DSN handling ----

// Parameters a pool-aware DSN may carry that are ours to decide, not libpq's.
bool isPoolParam(std::string_view key) {
  return key.starts_with("pool_") || key == "statement_cache_capacity" ||
         key == "description_cache_capacity" || key == "default_query_exec_mode";
}

bool isSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Drops pool parameters from a key=value DSN. Anything it cannot tokenise is left as it is
// for libpq to report.
std::string stripKeywordDsn(std::string_view dsn) {
  std::string out;
  std::size_t i = 0, n = dsn.size();
  while (true) {
    while (i < n && isSpaceChar(dsn[i]))
      ++i;
    if (i >= n) break;
    std::size_t start = i;
    while (i < n && dsn[i] != '=' && !isSpaceChar(dsn[i]))
      ++i;
    std::string_view key = dsn.substr(start, i - start);
    while (i < n && isSpaceChar(dsn[i]))
      ++i;
    if (i >= n || dsn[i] != '=') return std::string(dsn);
    ++i;
    while (i < n && isSpaceChar(dsn[i]))
      ++i;
    if (i < n && dsn[i] == '\'') {
      ++i;
      while (i < n && dsn[i] != '\'')
        i += dsn[i] == '\\' ? 2 : 1;
      if (i >= n) return std::string(dsn);
      ++i;
    } else {
      while (i < n && !isSpaceChar(dsn[i]))
        i += dsn[i] == '\\' ? 2 : 1;
      i = std::min(i, n);
    }
    if (isPoolParam(key)) continue;
    if (!out.empty()) out += ' ';
    out += dsn.substr(start, i - start);
  }
  return out;
}

std::string stripUrlDsn(std::string_view dsn) {
  auto q = dsn.find('?');
  if (q == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, q));
  std::string_view query = dsn.substr(q + 1);
  char sep = '?';
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    if (isPoolParam(part.substr(0, part.find('=')))) continue;
    out += sep;
    out += part;
    sep = '&';
  }
  return out;
}

std::string stripPoolParams(std::string_view dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) {
    return stripUrlDsn(dsn);
  }
  return stripKeywordDsn(dsn);
}

// ---- waiting ----

std::optional<Error> expired(const Context& ctx, Clock::time_point deadline) {
  if (ctx.done()) return ctx.err();
  if (Clock::now() >= deadline) return Error(ErrDeadlineExceeded);
  return std::nullopt;
}

// Waits for the socket in short slices so that a cancelled context is noticed. The error is
// why the wait was cut short.
Result<short> waitSocket(int fd, short events, const Context& ctx, Clock::time_point deadline) {
  if (fd < 0) return fail("connection has no socket");
  while (true) {
    if (auto e = expired(ctx, deadline)) return fail(*e);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    int ms = static_cast<int>(std::clamp<std::chrono::milliseconds>(left, 1ms, kWaitSlice).count());
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return p.revents;
    if (r < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
  }
}

// ---- connections ----

struct Conn {
  ConnHandle pg;
  Clock::time_point born = Clock::now();
  std::unordered_map<std::string, std::string> prepared;  // SQL text -> statement name
  std::uint64_t statements = 0;                           // names handed out
  bool broken = false;
};

// Cheap liveness check of an idle connection: a server that shut down or restarted has left
// an error and end-of-file in the socket, which is readable without blocking.
bool alive(Conn& c) {
  PGconn* pg = c.pg.get();
  if (PQstatus(pg) != CONNECTION_OK) return false;
  // The goodbye message and the end-of-file may take one read each.
  for (int reads = 0; reads < 4; ++reads) {
    pollfd p{PQsocket(pg), POLLIN, 0};
    if (p.fd < 0) return false;
    if (::poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(pg) == 0) return false;
    while (PGnotify* n = PQnotifies(pg))
      PQfreemem(n);  // also parses what was read
    if (PQstatus(pg) != CONNECTION_OK) return false;
  }
  return PQtransactionStatus(pg) == PQTRANS_IDLE;
}

std::string connError(PGconn* pg) {
  std::string msg = trimmed(PQerrorMessage(pg));
  return msg.empty() ? "connection lost" : msg;
}

Error resultError(const PGresult* r) {
  Error e(trimmed(PQresultErrorMessage(r)));
  if (e.text().empty())
    e = Error(std::string("unexpected result status ") + PQresStatus(PQresultStatus(r)));
  if (const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE)) e.withSqlstate(code);
  return e;
}

// Every value of a result, copied out of libpq's memory.
Rows toRows(const PGresult* res) {
  Rows out;
  int cols = PQnfields(res), n = PQntuples(res);
  out.columns.reserve(cols);
  for (int j = 0; j < cols; ++j)
    out.columns.emplace_back(PQfname(res, j));
  out.rows.resize(n);
  for (int i = 0; i < n; ++i) {
    auto& vals = out.rows[i].values_;
    vals.reserve(cols);
    for (int j = 0; j < cols; ++j) {
      if (PQgetisnull(res, i, j)) {
        vals.emplace_back(std::nullopt);
      } else {
        vals.emplace_back(std::string(PQgetvalue(res, i, j), PQgetlength(res, i, j)));
      }
    }
  }
  return out;
}

Result<Row> firstRow(const PGresult* res) {
  if (PQntuples(res) == 0) return fail(ErrNoRows);
  Row row;
  int cols = PQnfields(res);
  row.values_.reserve(cols);
  for (int j = 0; j < cols; ++j) {
    if (PQgetisnull(res, 0, j)) {
      row.values_.emplace_back(std::nullopt);
    } else {
      row.values_.emplace_back(std::string(PQgetvalue(res, 0, j), PQgetlength(res, 0, j)));
    }
  }
  return row;
}

// A queued lookupRow call. It owns its statement, so a caller that stops waiting leaves nothing
// dangling for the pipeline that still carries it.
struct Lookup {
  std::string sql;
  Params params;
  Clock::time_point deadline;
  std::optional<Result<Row>> result;
  bool sent = false;  // taken into a pipeline
  bool done = false;
  std::condition_variable cv;
  std::function<void(Result<Row>)> then;  // set for lookupRowAsync: no one waits on cv
};

constexpr std::size_t kMaxPipeline = 64;

// Queues a statement with its parameters: by name when prepared (name not empty), else by text.
// libpq's result: 0 when it could not.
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

template <class T>
T parseNumber(std::string_view s);

// One statement run on one borrowed connection, bounded by ctx and the call's deadline.
class Call {
 public:
  Call(Conn& c, const Context& ctx, Clock::time_point deadline)
      : c_(c), pg_(c.pg.get()), ctx_(ctx), deadline_(deadline) {}

  // Set when the call failed before anything reached the server, so retrying is safe.
  bool notSent = false;

  Result<ResultHandle> run(std::string_view sql, const Params& params) {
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

  Status batch(const std::vector<Statement>& stmts) {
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

  bool broken() const { return c_.broken; }

  // The call's time is up: nothing more is sent, and the connection, which may be inside a
  // transaction, is dropped.
  std::optional<Error> timeUp(std::string_view what) {
    if (auto e = expired(ctx_, deadline_)) return abort(what, *e).error();
    return std::nullopt;
  }

  // A statement without parameters in the simple protocol (BEGIN, COMMIT, ROLLBACK).
  Status simple(const char* sql, std::string_view what) {
    if (auto e = timeUp(what)) return fail(*e);
    if (PQsendQuery(pg_, sql) == 0) return lost(true);
    auto r = finish(what);
    if (!r) return fail(r.error());
    return {};
  }

  Status copyStart(std::string_view sql) {
    if (auto e = timeUp("copy")) return fail(*e);
    if (PQsendQuery(pg_, std::string(sql).c_str()) == 0) return lost(false);
    if (auto st = flush("copy"); !st) return st;
    auto r = next("copy");
    if (!r) return fail(r.error());
    if (*r && PQresultStatus(r->get()) == PGRES_COPY_IN) return {};
    if (*r && (PQresultStatus(r->get()) == PGRES_COPY_OUT ||
               PQresultStatus(r->get()) == PGRES_COPY_BOTH)) {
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

  // libpq queues the data, growing its buffer when it must; it is sent before this returns, so
  // what a caller hands over is never held twice for long.
  Status copyData(std::string_view data) {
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

  // Ends the COPY; with why set, fails it on the server instead.
  Result<std::int64_t> copyEnd(const char* why = nullptr) {
    if (auto e = timeUp("copy")) return fail(*e);
    while (true) {
      int r = PQputCopyEnd(pg_, why);
      if (r < 0) return lost(false);
      if (r == 1) break;
      if (auto st = flush("copy"); !st) return fail(st.error());
    }
    auto r = finish("copy");
    if (!r) return fail(r.error());
    return parseNumber<std::int64_t>(PQcmdTuples(r->get()));
  }

  // Ends the transaction that fn ran in, given fn's result: COMMIT when all went well, else
  // ROLLBACK. A connection that cannot be brought back to idle is dropped, which ends the
  // transaction too.
  Status endTransaction(Status st, bool copying) {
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

  // A text of several statements by the simple protocol. An empty text (comments only) is no
  // error.
  Status script(std::string_view sql) {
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

  // Each lookup goes as its own statement, all of them in one write and under one sync, so
  // that the server ends one implicit transaction for the lot and answers in one write too
  // (libpq before 17 flushes at every sync). A lookup that fails on the server aborts those
  // after it: they run again, each on its own, once the pipeline is through, so an error stays
  // with its statement. Fills out[i] for every lookup answered; a failure of the connection
  // itself is the result.
  Status lookups(const std::vector<std::shared_ptr<Lookup>>& items,
                 std::vector<std::optional<Result<Row>>>& out) {
    if (PQenterPipelineMode(pg_) == 0) return lost(true);
    struct Sent {
      std::string name;  // empty: unprepared
      bool prepares = false;
      bool cached = false;
    };
    std::vector<Sent> sent(items.size());
    std::unordered_map<std::string_view, std::string> fresh;  // prepared by this pipeline
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Lookup& it = *items[i];
      Sent& s = sent[i];
      if (auto p = c_.prepared.find(it.sql); p != c_.prepared.end()) {
        s.name = p->second;
        s.cached = true;
      } else if (auto f = fresh.find(it.sql); f != fresh.end()) {
        s.name = f->second;
      } else if (c_.prepared.size() + fresh.size() < kMaxPrepared) {
        s.name = "s" + std::to_string(++c_.statements);
        s.prepares = true;
        if (PQsendPrepare(pg_, s.name.c_str(), it.sql.c_str(), static_cast<int>(it.params.size()),
                          nullptr) == 0) {
          return lost(i == 0);
        }
        fresh.emplace(it.sql, s.name);
      }
      if (sendStatement(pg_, s.name, it.sql, it.params) == 0) {
        return lost(i == 0 && !s.prepares);
      }
    }
    if (PQpipelineSync(pg_) == 0) return lost(false);
    if (auto st = flush("query"); !st) return st;

    std::vector<std::size_t> again;  // aborted by another's error, or a stale cached statement
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::optional<Error> err;
      bool aborted = false;
      bool preparedNow = false;  // a statement is kept by the server even if its run fails
      ResultHandle kept;
      // The prepare's results, if any, then the statement's, each ended by a null.
      for (int part = sent[i].prepares ? 0 : 1; part < 2; ++part) {
        while (true) {
          auto r = next("query");
          if (!r) return fail(r.error());
          if (!*r) break;
          auto status = PQresultStatus(r->get());
          if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            if (part == 0) preparedNow = true;
            if (part == 1 && !kept) kept = std::move(*r);
          } else if (status == PGRES_PIPELINE_ABORTED) {
            aborted = true;
          } else {
            if (PQstatus(pg_) != CONNECTION_OK) return lost(false, resultError(r->get()));
            if (!err) err = resultError(r->get());
          }
        }
      }
      const std::string& sql = items[i]->sql;
      if (preparedNow) c_.prepared.emplace(sql, sent[i].name);
      if (err && sent[i].cached && (err->sqlstate() == "26000" || err->sqlstate() == "0A000")) {
        c_.prepared.erase(sql);
        again.push_back(i);
      } else if (err) {
        out[i] = fail(*err);
      } else if (aborted) {
        again.push_back(i);
      } else if (!kept) {
        out[i] = fail("query: no result");
      } else {
        out[i] = firstRow(kept.get());
      }
    }
    auto sync = next("query");
    if (!sync) return fail(sync.error());
    if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) {
      return lost(false, Error("query: pipeline out of step"));
    }
    if (PQexitPipelineMode(pg_) == 0) return lost(false);
    for (std::size_t i : again) {
      auto r = run(items[i]->sql, items[i]->params);
      if (!r) {
        if (c_.broken) return fail(r.error());
        out[i] = fail(r.error());
      } else {
        out[i] = firstRow(r->get());
      }
    }
    return {};
  }

 private:
  Result<ResultHandle> runOnce(std::string_view sql, const Params& params, bool& cached) {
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

  // Sends what libpq buffered, reading meanwhile so that neither side stalls.
  Status flush(std::string_view what) {
    while (true) {
      int r = PQflush(pg_);
      if (r == 0) return {};
      if (r < 0) return lost(true);
      auto ready = waitSocket(PQsocket(pg_), POLLIN | POLLOUT, ctx_, deadline_);
      if (!ready) return abort(what, ready.error());
      if ((*ready & (POLLIN | POLLERR | POLLHUP)) && PQconsumeInput(pg_) == 0) return lost(true);
    }
  }

  // The next result, or null at the end of the current statement's results.
  Result<ResultHandle> next(std::string_view what) {
    while (PQisBusy(pg_)) {
      auto ready = waitSocket(PQsocket(pg_), POLLIN, ctx_, deadline_);
      if (!ready) return abort(what, ready.error());
      if (PQconsumeInput(pg_) == 0) return lost(false);
    }
    return ResultHandle(PQgetResult(pg_));
  }

  // Flushes, then reads every result of the statement; keeps the first, fails on any error.
  Result<ResultHandle> finish(std::string_view what) {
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

  // The connection failed: it is discarded, and retried elsewhere if nothing was sent.
  std::unexpected<Error> lost(bool beforeSending, std::optional<Error> err = std::nullopt) {
    c_.broken = true;
    notSent = beforeSending;
    return fail(err ? *err : Error(connError(pg_)));
  }

  // The context ended mid-statement: cancel it on the server and drop the connection, whose
  // protocol state is unknown now.
  std::unexpected<Error> abort(std::string_view what, Error why) {
    c_.broken = true;
    aborted_ = true;
    std::unique_ptr<PGcancel, CancelFreer> cancel(PQgetCancel(pg_));
    if (cancel) {
      char buf[256];
      PQcancel(cancel.get(), buf, sizeof buf);
    }
    return failWrap(what, std::move(why));
  }

  Conn& c_;
  PGconn* pg_;
  const Context& ctx_;
  Clock::time_point deadline_;
  bool aborted_ = false;
};

// ---- row text decoding ----

template <class T>
T parseNumber(std::string_view s) {
  T v{};
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads digits from s at pos; -1 when there are none.
std::int64_t readInt(std::string_view s, std::size_t& pos, std::size_t maxDigits = 18) {
  std::size_t start = pos;
  std::int64_t v = 0;
  while (pos < s.size() && pos - start < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos++] - '0');
  }
  return pos == start ? -1 : v;
}

std::chrono::system_clock::time_point parseTimestamp(std::string_view s) {
  using namespace std::chrono;
  if (s == "infinity") return system_clock::time_point::max();
  if (s == "-infinity") return system_clock::time_point::min();
  std::size_t p = 0;
  auto y = readInt(s, p, 7);
  if (y < 0 || p >= s.size() || s[p++] != '-') return {};
  auto mo = readInt(s, p, 2);
  if (mo < 0 || p >= s.size() || s[p++] != '-') return {};
  auto d = readInt(s, p, 2);
  if (d < 0) return {};
  year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                     day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return {};
  microseconds since = sys_days(ymd).time_since_epoch();
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T')) {
    ++p;
    auto h = readInt(s, p, 2);
    if (h < 0 || p >= s.size() || s[p++] != ':') return {};
    auto mi = readInt(s, p, 2);
    if (mi < 0 || p >= s.size() || s[p++] != ':') return {};
    auto sec = readInt(s, p, 2);
    if (sec < 0) return {};
    since += hours(h) + minutes(mi) + seconds(sec);
    if (p < s.size() && s[p] == '.') {
      ++p;
      std::int64_t frac = 0;
      int digits = 0;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        if (digits < 6) {
          frac = frac * 10 + (s[p] - '0');
          ++digits;
        }
        ++p;
      }
      while (digits++ < 6)
        frac *= 10;
      since += microseconds(frac);
    }
  }
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p++] == '-' ? -1 : 1;
    std::int64_t off = 0;
    std::int64_t unit = 3600;
    while (unit >= 1) {
      auto part = readInt(s, p, 2);
      if (part < 0) break;
      off += part * unit;
      unit /= 60;
      if (p < s.size() && s[p] == ':') ++p;
    }
    since -= seconds(sign * off);
  }
  return system_clock::time_point(duration_cast<system_clock::duration>(since));
}

std::vector<std::string> parseArray(std::string_view s) {
  std::vector<std::string> out;
  // Arrays with non-default bounds carry a "[1:2]=" prefix.
  if (!s.empty() && s.front() == '[') {
    auto eq = s.find('=');
    if (eq == std::string_view::npos) return out;
    s.remove_prefix(eq + 1);
  }
  std::size_t i = 0;
  // Nested arrays are read flat.
  while (i < s.size()) {
    char c = s[i];
    if (c == '{' || c == '}' || c == ',' || c == ' ') {
      ++i;
      continue;
    }
    std::string elem;
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        elem += s[i++];
      }
      ++i;
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        elem += s[i++];
      }
      // An unquoted NULL is SQL NULL; it reads as empty like other NULLs.
      if (elem == "NULL") elem.clear();
    }
    out.push_back(std::move(elem));
  }
  return out;
}

}  // namespace

// ---- transactions ----

struct Tx::Impl {
  Call& call;
  bool copying = false;

  // A statement may not start while a COPY runs, nor on a connection already lost.
  Status ready(bool forCopy) {
    if (call.broken()) return fail("transaction: connection lost");
    if (copying != forCopy) {
      return fail(copying ? "transaction: COPY in progress" : "copy: no COPY in progress");
    }
    return {};
  }
};

Result<Rows> Tx::query(std::string_view sql, const Params& params) {
  if (auto st = impl_.ready(false); !st) return fail(st.error());
  if (auto e = impl_.call.timeUp("query")) return fail(*e);
  auto r = impl_.call.run(sql, params);
  if (!r) return fail(r.error());
  return toRows(r->get());
}

Result<Row> Tx::queryRow(std::string_view sql, const Params& params) {
  auto rows = query(sql, params);
  if (!rows) return fail(rows.error());
  if (rows->rows.empty()) return fail(ErrNoRows);
  return std::move(rows->rows.front());
}

Result<std::int64_t> Tx::exec(std::string_view sql, const Params& params) {
  if (auto st = impl_.ready(false); !st) return fail(st.error());
  if (auto e = impl_.call.timeUp("query")) return fail(*e);
  auto r = impl_.call.run(sql, params);
  if (!r) return fail(r.error());
  return parseNumber<std::int64_t>(PQcmdTuples(r->get()));
}

Status Tx::copyFrom(std::string_view sql) {
  if (auto st = impl_.ready(false); !st) return st;
  auto st = impl_.call.copyStart(sql);
  if (st) impl_.copying = true;
  return st;
}

Status Tx::copyData(std::string_view data) {
  if (auto st = impl_.ready(true); !st) return st;
  return impl_.call.copyData(data);
}

Result<std::int64_t> Tx::copyEnd() {
  if (auto st = impl_.ready(true); !st) return fail(st.error());
  impl_.copying = false;
  return impl_.call.copyEnd();
}

void appendCopyField(std::string& out, std::string_view value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char esc;
    switch (value[i]) {
      case '\\':
        esc = '\\';
        break;
      case '\t':
        esc = 't';
        break;
      case '\n':
        esc = 'n';
        break;
      case '\r':
        esc = 'r';
        break;
      default:
        continue;
    }
    out.append(value, start, i - start);
    out += '\\';
    out += esc;
    start = i + 1;
  }
  out.append(value, start);
}

// ---- Row ----

std::string Row::text(std::size_t i) const {
  return values_.at(i).value_or(std::string());
}

std::int64_t Row::int64(std::size_t i) const {
  const auto& v = values_.at(i);
  return v ? parseNumber<std::int64_t>(*v) : 0;
}

bool Row::boolean(std::size_t i) const {
  const auto& v = values_.at(i);
  return v && (*v == "t" || *v == "true");
}

double Row::float64(std::size_t i) const {
  const auto& v = values_.at(i);
  if (!v) return 0;
  std::string_view s = *v;
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  return parseNumber<double>(s);
}

std::string Row::bytes(std::size_t i) const {
  const auto& v = values_.at(i);
  if (!v) return {};
  std::string_view s = *v;
  if (!s.starts_with("\\x")) return std::string(s);
  s.remove_prefix(2);
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t k = 0; k + 1 < s.size(); k += 2) {
    int hi = hexValue(s[k]), lo = hexValue(s[k + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::chrono::system_clock::time_point Row::time(std::size_t i) const {
  const auto& v = values_.at(i);
  return v ? parseTimestamp(*v) : std::chrono::system_clock::time_point{};
}

std::vector<std::string> Row::textArray(std::size_t i) const {
  const auto& v = values_.at(i);
  return v ? parseArray(*v) : std::vector<std::string>{};
}

// ---- Pool ----

struct Pool::Impl {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  int maxConns = 0;
  std::chrono::seconds maxLifetime{0};
  std::chrono::milliseconds defaultTimeout{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently returned last
  int total = 0;                            // idle + borrowed + being opened
  bool closed = false;

  // lookupRow's queue; lookupConns pipelines at most are in flight.
  int lookupConns = 0;
  std::mutex lookupMu;
  std::deque<std::shared_ptr<Lookup>> pending;
  int flushing = 0;
  // Carries queued lookupRowAsync calls, whose callers never wait; started on first use.
  std::thread carrier;
  std::condition_variable carrierCv;
  bool carrierStop = false;

  // Takes what is queued into one pipeline, runs it with lookupMu released and completes it.
  // Callbacks of lookupRowAsync run here, outside the lock.
  void carryBatch(std::unique_lock<std::mutex>& lk) {
    ++flushing;
    std::vector<std::shared_ptr<Lookup>> batch;
    while (!pending.empty() && batch.size() < kMaxPipeline) {
      batch.push_back(std::move(pending.front()));
      pending.pop_front();
      batch.back()->sent = true;
    }
    lk.unlock();
    flushLookups(batch);
    lk.lock();
    --flushing;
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
    if (!pending.empty()) {
      if (pending.front()->then) {
        carrierCv.notify_one();
      } else {
        pending.front()->cv.notify_one();
      }
    }
    if (!callbacks) return;
    lk.unlock();
    for (auto& l : batch) {
      if (l->then) l->then(std::move(*l->result));
    }
    lk.lock();
  }

  void carry() {
    std::unique_lock lk(lookupMu);
    while (!carrierStop) {
      if (!pending.empty() && flushing < std::max(1, lookupConns)) {
        carryBatch(lk);
        continue;
      }
      carrierCv.wait(lk);
    }
  }

  Clock::time_point deadlineFor(const Context& ctx) const {
    auto d = ctx.deadline();
    return d ? *d : Clock::now() + defaultTimeout;
  }

  bool expiredByAge(const Conn& c) const { return Clock::now() - c.born >= maxLifetime; }

  Result<std::unique_ptr<Conn>> connect(const Context& ctx, Clock::time_point deadline) {
    std::vector<const char*> k, v;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      k.push_back(keywords[i].c_str());
      v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    auto c = std::make_unique<Conn>();
    c->pg.reset(PQconnectStartParams(k.data(), v.data(), 0));
    if (!c->pg) return failWrap("connect", Error("out of memory"));
    PGconn* pg = c->pg.get();
    if (PQstatus(pg) == CONNECTION_BAD) return failWrap("connect", Error(connError(pg)));
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return failWrap("connect", Error(connError(pg)));
      auto ready =
          waitSocket(PQsocket(pg), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx, deadline);
      if (!ready) return failWrap("connect", ready.error());
      st = PQconnectPoll(pg);
    }
    PQsetNoticeProcessor(pg, ignoreNotice, nullptr);
    // Terse messages: details may quote row values, which do not belong in logs.
    PQsetErrorVerbosity(pg, PQERRORS_TERSE);
    if (PQsetnonblocking(pg, 1) != 0) return failWrap("connect", Error(connError(pg)));
    return c;
  }

  Result<std::unique_ptr<Conn>> acquire(const Context& ctx, Clock::time_point deadline) {
    // A call whose time is already up sends nothing.
    if (auto e = expired(ctx, deadline)) return failWrap("acquire connection", *e);
    std::unique_lock lk(mu);
    while (true) {
      if (closed) return fail(ErrPoolClosed);
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        lk.unlock();
        if (!expiredByAge(*c) && alive(*c)) return c;
        c.reset();
        lk.lock();
        --total;
        if (closed) return fail(ErrPoolClosed);
      }
      if (total < maxConns) {
        ++total;
        lk.unlock();
        auto c = connect(ctx, deadline);
        if (!c) {
          lk.lock();
          --total;
          cv.notify_all();
        }
        return c;
      }
      if (auto e = expired(ctx, deadline)) return failWrap("acquire connection", *e);
      cv.wait_until(lk, std::min(deadline, Clock::now() + kWaitSlice));
    }
  }

  void release(std::unique_ptr<Conn> c) {
    bool keep = !c->broken && PQstatus(c->pg.get()) == CONNECTION_OK &&
                PQtransactionStatus(c->pg.get()) == PQTRANS_IDLE && !expiredByAge(*c);
    std::unique_lock lk(mu);
    if (keep && !closed) {
      idle.push_back(std::move(c));
    } else {
      --total;
    }
    // One connection serves one waiter; waking them all only makes them race for it. close()
    // waits on the same variable for the last connection.
    if (closed) {
      cv.notify_all();
    } else {
      cv.notify_one();
    }
    lk.unlock();
  }

  // Runs one pipeline of queued lookups and hands each caller its result.
  void flushLookups(const std::vector<std::shared_ptr<Lookup>>& batch) {
    Clock::time_point deadline = batch.front()->deadline;
    for (const auto& l : batch)
      deadline = std::max(deadline, l->deadline);
    // Not any one caller's context: one that goes away must not fail the others' lookups.
    Context ctx = Context().withDeadline(deadline);
    std::vector<std::optional<Result<Row>>> out;
    auto st = withConn<void>(ctx, [&](Call& call) {
      out.assign(batch.size(), std::nullopt);
      return call.lookups(batch, out);
    });
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i < out.size() && out[i]) {
        batch[i]->result = std::move(*out[i]);
      } else {
        batch[i]->result = st ? fail("query: no result") : fail(st.error());
      }
    }
  }

  // Runs fn on a borrowed connection; once more on a fresh one if the first failed before
  // sending anything (a connection that died while idle).
  template <class T, class Fn>
  Result<T> withConn(const Context& ctx, Fn&& fn) {
    auto deadline = deadlineFor(ctx);
    for (int attempt = 0;; ++attempt) {
      auto c = acquire(ctx, deadline);
      if (!c) return fail(c.error());
      Call call(**c, ctx, deadline);
      Result<T> r = fn(call);
      release(std::move(*c));
      if (r || !call.notSent || attempt > 0) return r;
    }
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  close();
}

Result<std::shared_ptr<Pool>> Pool::create(std::string_view dsn, PoolOptions opts) {
  std::string cleaned = stripPoolParams(dsn);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFreer> parsed(PQconninfoParse(cleaned.c_str(), &err));
  if (!parsed) {
    std::string msg = err ? trimmed(err) : "out of memory";
    if (err) PQfreemem(err);
    return fail(msg);
  }
  auto impl = std::make_unique<Impl>();
  std::string options;
  for (auto* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "options") {
      options = o->val;
      continue;
    }
    if (key == "client_encoding") continue;
    impl->keywords.emplace_back(key);
    impl->values.emplace_back(o->val);
  }
  if (!options.empty()) options += ' ';
  options += kSessionOptions;
  impl->keywords.emplace_back("options");
  impl->values.push_back(std::move(options));
  impl->keywords.emplace_back("client_encoding");
  impl->values.emplace_back("UTF8");

  impl->maxConns = opts.maxConns > 0
                       ? opts.maxConns
                       : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  impl->maxLifetime = opts.maxLifetime;
  impl->defaultTimeout = opts.defaultTimeout;
  impl->lookupConns = std::min(opts.lookupConns, impl->maxConns);
  if (impl->lookupConns <= 0) impl->lookupConns = 0;
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Status Pool::ping(const Context& ctx) {
  return impl_->withConn<void>(ctx, [](Call& call) -> Status {
    auto r = call.run("select 1", {});
    if (!r) return failWrap("ping", r.error());
    return {};
  });
}

Result<Rows> Pool::query(const Context& ctx, std::string_view sql, const Params& params) {
  return impl_->withConn<Rows>(ctx, [&](Call& call) -> Result<Rows> {
    auto r = call.run(sql, params);
    if (!r) return fail(r.error());
    return toRows(r->get());
  });
}

Result<Row> Pool::queryRow(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = query(ctx, sql, params);
  if (!rows) return fail(rows.error());
  if (rows->rows.empty()) return fail(ErrNoRows);
  return std::move(rows->rows.front());
}

Result<Row> Pool::lookupRow(const Context& ctx, std::string_view sql, const Params& params) {
  Impl& p = *impl_;
  if (p.lookupConns <= 0) return queryRow(ctx, sql, params);
  auto deadline = p.deadlineFor(ctx);
  if (auto e = expired(ctx, deadline)) return failWrap("acquire connection", *e);
  auto self = std::make_shared<Lookup>();
  self->sql.assign(sql);
  self->params = params;
  self->deadline = deadline;

  std::unique_lock lk(p.lookupMu);
  p.pending.push_back(self);
  while (!self->done) {
    if (p.flushing < p.lookupConns && !p.pending.empty()) {
      // This caller carries what is queued, its own lookup or not.
      p.carryBatch(lk);
      continue;
    }
    if (auto e = expired(ctx, deadline)) {
      if (!self->sent) {
        p.pending.erase(std::find(p.pending.begin(), p.pending.end(), self));
        return failWrap("acquire connection", *e);
      }
      return failWrap("query", *e);
    }
    self->cv.wait_until(lk, std::min(deadline, Clock::now() + kWaitSlice));
  }
  return std::move(*self->result);
}

void Pool::lookupRowAsync(const Context& ctx, std::string_view sql, const Params& params,
                          std::function<void(Result<Row>)> then) {
  Impl& p = *impl_;
  auto self = std::make_shared<Lookup>();
  self->sql.assign(sql);
  self->params = params;
  self->deadline = p.deadlineFor(ctx);
  self->then = std::move(then);
  std::unique_lock lk(p.lookupMu);
  if (p.carrierStop) {
    lk.unlock();
    self->then(fail(ErrPoolClosed));
    return;
  }
  if (!p.carrier.joinable()) p.carrier = std::thread([&p] { p.carry(); });
  p.pending.push_back(std::move(self));
  if (p.flushing < std::max(1, p.lookupConns)) p.carrierCv.notify_one();
}

Result<std::int64_t> Pool::exec(const Context& ctx, std::string_view sql, const Params& params) {
  return impl_->withConn<std::int64_t>(ctx, [&](Call& call) -> Result<std::int64_t> {
    auto r = call.run(sql, params);
    if (!r) return fail(r.error());
    return parseNumber<std::int64_t>(PQcmdTuples(r->get()));
  });
}

Status Pool::batch(const Context& ctx, const std::vector<Statement>& stmts) {
  if (stmts.empty()) return {};
  return impl_->withConn<void>(ctx, [&](Call& call) { return call.batch(stmts); });
}

Status Pool::transaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  return impl_->withConn<void>(ctx, [&](Call& call) -> Status {
    // A BEGIN that never reached the server may be retried on a fresh connection; once fn has
    // run, nothing is.
    if (auto st = call.simple("BEGIN", "begin"); !st) return st;
    Tx::Impl impl{call};
    Tx tx(impl);
    Status st = fn(tx);
    st = call.endTransaction(std::move(st), impl.copying);
    call.notSent = false;
    return st;
  });
}

struct Session::Impl {
  Conn& conn;
  Clock::time_point deadline;  // of withSession's context, for statements without their own

  Clock::time_point deadlineFor(const Context& ctx) const {
    auto d = ctx.deadline();
    return d ? *d : deadline;
  }
};

Result<Rows> Session::query(const Context& ctx, std::string_view sql, const Params& params) {
  if (impl_.conn.broken) return fail("query: connection lost");
  Call call(impl_.conn, ctx, impl_.deadlineFor(ctx));
  auto r = call.run(sql, params);
  if (!r) return fail(r.error());
  return toRows(r->get());
}

Result<std::int64_t> Session::exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (impl_.conn.broken) return fail("exec: connection lost");
  Call call(impl_.conn, ctx, impl_.deadlineFor(ctx));
  auto r = call.run(sql, params);
  if (!r) return fail(r.error());
  return parseNumber<std::int64_t>(PQcmdTuples(r->get()));
}

Status Session::script(const Context& ctx, std::string_view sql) {
  if (impl_.conn.broken) return fail("script: connection lost");
  Call call(impl_.conn, ctx, impl_.deadlineFor(ctx));
  return call.script(sql);
}

Status Pool::withSession(const Context& ctx, const std::function<Status(Session&)>& fn) {
  auto deadline = impl_->deadlineFor(ctx);
  auto c = impl_->acquire(ctx, deadline);
  if (!c) return fail(c.error());
  Session::Impl held{**c, deadline};
  Session session(held);
  Status st = fn(session);
  (*c)->broken = true;  // closed by release, not reused
  impl_->release(std::move(*c));
  return st;
}

void Pool::close() {
  std::thread carrier;
  {
    std::lock_guard lk(impl_->lookupMu);
    impl_->carrierStop = true;
    carrier = std::move(impl_->carrier);
  }
  impl_->carrierCv.notify_all();
  if (carrier.joinable()) carrier.join();
  // Queued callbacks still get their answer.
  std::vector<std::shared_ptr<Lookup>> orphans;
  {
    std::lock_guard lk(impl_->lookupMu);
    for (auto& l : impl_->pending) {
      if (l->then) orphans.push_back(l);
    }
    std::erase_if(impl_->pending, [](const auto& l) { return static_cast<bool>(l->then); });
  }
  for (auto& l : orphans)
    l->then(fail(ErrPoolClosed));

  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::unique_lock lk(impl_->mu);
    impl_->closed = true;
    drop = std::move(impl_->idle);
    impl_->idle.clear();
    impl_->total -= static_cast<int>(drop.size());
    impl_->cv.notify_all();
    impl_->cv.wait(lk, [&] { return impl_->total == 0; });
  }
}

PoolStats Pool::stats() const {
  std::lock_guard lk(impl_->mu);
  PoolStats s;
  s.total = impl_->total;
  s.idle = static_cast<int>(impl_->idle.size());
  s.inUse = s.total - s.idle;
  s.maxConns = impl_->maxConns;
  return s;
}

}  // namespace lib::pg
