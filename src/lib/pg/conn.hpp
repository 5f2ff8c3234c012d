#pragma once

// One connection to the server: opening it within a deadline, telling whether an idle one still
// lives, waiting on its socket, and libpq's error texts. A connection is used by one thread at a
// time, the one that borrowed it from the pool.

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"
#include "lib/pg/statements.hpp"

namespace lib::pg::detail {

// How often a blocked wait looks at its context for cancellation.
inline constexpr std::chrono::milliseconds kWaitSlice{50};

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

// What libpq's connect takes: keywords and their values, in step.
struct ConnSettings {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
};

struct Conn {
  ConnHandle pg;
  Clock::time_point born = Clock::now();
  StatementCache statements;
  bool broken = false;
};

// Opens a connection in non-blocking mode, notices ignored and error messages terse.
Result<std::unique_ptr<Conn>> connect(const ConnSettings& settings, const Context& ctx,
                                      Clock::time_point deadline);
// Cheap liveness check of an idle connection, without a round trip.
bool alive(Conn& c);

// Why a call must stop now (its context ended or its deadline passed), if it must.
std::optional<Error> expired(const Context& ctx, Clock::time_point deadline);
// Waits for the socket in short slices so that a cancelled context is noticed. The error is
// why the wait was cut short.
Result<short> waitSocket(int fd, short events, const Context& ctx, Clock::time_point deadline);

// A libpq message without the line end and blanks around it.
std::string trimmed(std::string_view s);
std::string connError(PGconn* pg);
// A failed result's message with its SQLSTATE.
Error resultError(const PGresult* r);

}  // namespace lib::pg::detail
