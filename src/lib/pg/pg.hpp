#pragma once

// PostgreSQL over libpq: a thread-safe pool with deadlines and reconnect, parameterised
// statements (prepared once per connection), typed row reading, SQLSTATE on errors, pipelined
// batches, and transactions with COPY FROM STDIN. libpq headers stay in the sources.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"

struct pg_result;  // libpq's PGresult, kept out of this header

namespace lib::pg {

class Row;
namespace detail {
struct Conn;
Row rowAt(const pg_result* res, int i);
}  // namespace detail

inline const Sentinel ErrNoRows{"no rows in result set"};
inline const Sentinel ErrPoolClosed{"closed pool"};

// A statement parameter: NULL, text, or binary bytes (bytea). Numbers are sent as text.
class Param {
 public:
  Param() = default;  // NULL
  Param(std::nullptr_t) {}
  Param(std::string_view s) : value_(std::string(s)) {}
  Param(const std::string& s) : value_(s) {}
  Param(const char* s) : value_(std::string(s)) {}
  Param(std::int64_t v) : value_(std::to_string(v)) {}
  Param(int v) : value_(std::to_string(v)) {}
  Param(std::uint32_t v) : value_(std::to_string(v)) {}
  Param(bool v) : value_(v ? "true" : "false") {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }
  static Param bytes(std::string_view b) {
    Param p(b);
    p.binary_ = true;
    return p;
  }
  // A text[] in PostgreSQL's array literal form, every element quoted: for `= ANY($1::text[])`.
  static Param textArray(const std::vector<std::string>& items);
  const std::optional<std::string>& value() const { return value_; }
  bool binary() const { return binary_; }

 private:
  std::optional<std::string> value_;
  bool binary_ = false;
};

using Params = std::vector<Param>;

// One result row, values in text form. The readers decode the server's text output (the pool
// fixes TimeZone UTC, DateStyle ISO and hex bytea); text they cannot decode reads as zero.
class Row {
 public:
  std::size_t size() const { return values_.size(); }
  bool isNull(std::size_t i) const { return !values_.at(i).has_value(); }
  // NULL reads as empty / 0 / false.
  std::string text(std::size_t i) const;
  // The text, moved out of the row, for a large value read once; the row keeps no copy of it.
  std::string takeText(std::size_t i);
  std::int64_t int64(std::size_t i) const;
  bool boolean(std::size_t i) const;
  double float64(std::size_t i) const;
  // bytea, decoded from its hex text form.
  std::string bytes(std::size_t i) const;
  // timestamptz (the pool sets TimeZone UTC).
  std::chrono::system_clock::time_point time(std::size_t i) const;
  // text[] / int[] in text form, decoded to elements; NULL elements read as empty, nested
  // arrays flat.
  std::vector<std::string> textArray(std::size_t i) const;

 private:
  friend Row detail::rowAt(const pg_result* res, int i);
  std::vector<std::optional<std::string>> values_;
};

// Where an asynchronous lookup's answer goes: called once, so it may own what it finishes.
using RowThen = std::move_only_function<void(Result<Row>)>;

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

struct Statement {
  std::string sql;
  Params params;
};

// COPY's text format: a row is its fields joined by tabs and ended by a newline; NULL is \N.
// Appends one field's text with backslash, tab, newline and carriage return escaped.
void appendCopyField(std::string& out, std::string_view value);

// One row of COPY's text format split into its fields, read without allocating: a field without
// escapes is a view into the row, an escaped one is decoded into a buffer kept for the next row.
class CopyRow {
 public:
  // The row's text, with or without its newline. False when an escape is cut short.
  bool parse(std::string_view row);
  std::size_t size() const { return count_; }
  bool isNull(std::size_t i) const { return fields_[i].null; }
  std::string_view field(std::size_t i) const {
    return fields_[i].decoded ? fields_[i].buf : fields_[i].text;
  }

 private:
  struct Field {
    std::string_view text;
    bool null = false;
    bool decoded = false;
    std::string buf;  // the decoded text when the field has escapes
  };
  std::vector<Field> fields_;
  std::size_t count_ = 0;
};

// The statements of one transaction, run on the connection Pool::transaction borrowed, each
// bounded by that call's context. Used only inside the function given to it, by its thread.
class Tx {
 public:
  Result<Rows> query(std::string_view sql, const Params& params = {});
  // ErrNoRows when there is none; only the first row when there are more.
  Result<Row> queryRow(std::string_view sql, const Params& params = {});
  // Rows affected.
  Result<std::int64_t> exec(std::string_view sql, const Params& params = {});

  // COPY ... FROM STDIN: copyFrom starts the statement, copyData sends data in pieces of any
  // size as they are made, copyEnd finishes it and gives the rows copied. The server checks the
  // rows; a bad one fails copyEnd (or an earlier copyData) and the transaction with it.
  Status copyFrom(std::string_view sql);
  Status copyData(std::string_view data);
  Result<std::int64_t> copyEnd();

  // COPY ... TO STDOUT: fn gets each row's text (newline included) as the server sends it, valid
  // only during the call; the rows copied. A failing fn, like the context ending, cancels the
  // statement and drops the connection, which ends the transaction.
  Result<std::int64_t> copyTo(std::string_view sql,
                              const std::function<Status(std::string_view)>& fn);

 private:
  friend class Pool;
  struct Impl;
  explicit Tx(Impl& impl) : impl_(impl) {}
  Impl& impl_;
};

struct PoolOptions {
  int maxConns = 0;  // 0: max(4, hardware threads)
  std::chrono::seconds maxLifetime{3600};
  std::chrono::milliseconds defaultTimeout{30000};  // for calls whose context has no deadline
  int lookupConns = 2;  // connections lookupRow keeps busy at most (0: no sharing)
};

struct PoolStats {
  int total = 0;
  int idle = 0;
  int inUse = 0;
  int maxConns = 0;
  // Since the pool was made: calls that had to wait for a connection and how long they waited
  // in all, and calls that failed without the server refusing the statement (no connection, a
  // connection lost, a deadline passed; a cancelled call is not counted).
  std::uint64_t waits = 0;
  std::chrono::nanoseconds waited{0};
  std::uint64_t errors = 0;
};

// One connection held for a sequence of statements: explicit transactions and session state
// such as advisory locks. Lives only inside Pool::withSession, on the caller's thread.
class Session {
 public:
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params = {});
  // Rows affected.
  Result<std::int64_t> exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Several statements in one text, without parameters (a schema script); stops at the first
  // error. Outside an explicit transaction the server runs the whole text as one.
  Status script(const Context& ctx, std::string_view sql);

 private:
  friend class Pool;
  struct Impl;
  explicit Session(Impl& impl) : impl_(impl) {}
  Impl& impl_;
};

class Pool {
 public:
  // Parses the DSN (URL or key=value) and makes a pool that connects lazily. Fails only on a
  // DSN that does not parse, with libpq's message as the text. Parameters that size or tune a
  // pool (any pool_* key such as pool_max_conns, and the statement cache settings) may appear in
  // the DSN and are dropped: the options decide.
  static Result<std::shared_ptr<Pool>> create(std::string_view dsn, PoolOptions opts = {});
  ~Pool();

  // Every call waits for a connection until ctx's deadline (or defaultTimeout when it has
  // none), runs the statement, and cancels it (dropping the connection) if ctx ends first:
  // "query: context deadline exceeded", "acquire connection: context canceled". A broken
  // connection is replaced on next use. A server error's text is libpq's terse message
  // ("ERROR:  duplicate key value violates unique constraint ...") with its SQLSTATE attached.
  Status ping(const Context& ctx);
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params = {});
  // ErrNoRows when there is none; only the first row when there are more.
  Result<Row> queryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // Like queryRow, for short read-only lookups that many callers make at once. While the
  // connections this may use are busy, further lookups queue, then travel together in one
  // pipeline on one connection: each still its own statement, one round trip and one
  // transaction for all; a lookup that fails on the server leaves the others to run again on
  // their own. A lookup on a quiet pool runs at once. A caller whose context ends stops waiting;
  // its statement may still run.
  Result<Row> lookupRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // The same without waiting, for callers that must not block: then gets the result on a pool
  // thread (keep it short) once the lookup has run, or ErrPoolClosed. Only ctx's deadline
  // counts. On an I/O thread served by LoopLookups for this pool, the lookup runs on that
  // loop's own connection, and then mostly runs on that thread.
  void lookupRowAsync(const Context& ctx, std::string_view sql, const Params& params, RowThen then);
  // Rows affected.
  Result<std::int64_t> exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // All statements sent in pipeline mode with one sync: one implicit transaction, all or none.
  Status batch(const Context& ctx, const std::vector<Statement>& stmts);
  // Runs fn between BEGIN and COMMIT on one connection: all of its statements take effect or
  // none. An error from fn or from COMMIT is the result and rolls everything back; so does
  // returning with a COPY unfinished or with a statement failed. When ctx ends mid-statement the
  // statement is cancelled and the connection dropped, which ends the transaction on the server.
  Status transaction(const Context& ctx, const std::function<Status(Tx&)>& fn);

  // Runs fn on one connection taken for the whole call (waiting for it until ctx's deadline).
  // The connection is closed afterwards, never handed to another caller, so whatever fn left on
  // it (an open transaction, a session lock, a setting) ends with it.
  Status withSession(const Context& ctx, const std::function<Status(Session&)>& fn);

  // Waits for borrowed connections to come back and closes all; later calls get ErrPoolClosed.
  void close();
  PoolStats stats() const;

 private:
  friend class LoopLookups;
  // LoopLookups' way off its loop, and its own connection, opened as the pool's are.
  void sharedLookupAsync(Clock::time_point deadline, std::string_view sql, const Params& params,
                         RowThen then);
  Result<std::unique_ptr<detail::Conn>> open(Clock::time_point deadline);

  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::pg
