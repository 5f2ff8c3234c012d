// Opening a connection within a deadline, the liveness check of an idle one, socket waits and
// libpq's error texts. Used by the thread that holds the connection.
#include "lib/pg/conn.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lib::pg::detail {

namespace {

using namespace std::chrono_literals;

void ignoreNotice(void*, const char*) {}

}  // namespace

std::optional<Error> expired(const Context& ctx, Clock::time_point deadline) {
  if (ctx.done()) return ctx.err();
  if (Clock::now() >= deadline) return Error(ErrDeadlineExceeded);
  return std::nullopt;
}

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

std::string trimmed(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  return std::string(s);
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

// A server that shut down or restarted has left an error and end-of-file in the socket, which
// is readable without blocking.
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

Result<std::unique_ptr<Conn>> connect(const ConnSettings& settings, const Context& ctx,
                                      Clock::time_point deadline) {
  std::vector<const char*> k, v;
  for (std::size_t i = 0; i < settings.keywords.size(); ++i) {
    k.push_back(settings.keywords[i].c_str());
    v.push_back(settings.values[i].c_str());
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

}  // namespace lib::pg::detail
