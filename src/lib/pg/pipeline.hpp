#pragma once

// The pipeline core: statements queued on one connection in libpq's pipeline mode (by name once
// prepared there, their prepare sent ahead of them on first use), syncs, and the results read
// back and matched in order to what was sent. It never waits for the socket: a driver does, by
// polling it (pipeline_poll.hpp: the pool's calls and the lookup batcher) or on an event loop's
// readiness (pipeline_loop.hpp: the loop lookups). Used by the thread that holds the connection.

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/errors/errors.hpp"
#include "lib/pg/conn.hpp"
#include "lib/pg/fifo.hpp"
#include "lib/pg/pg.hpp"
#include "lib/pg/statements.hpp"

namespace lib::pg::detail {

// Queues a statement with its parameters: by name when prepared (name not empty; sql may then be
// null), else by its text. libpq's result: 0 when it could not.
int sendStatement(PGconn* pg, const std::string& name, const char* sql, const Params& params);
// Queues the prepare of sql under name. libpq's result: 0 when it could not.
int sendPrepare(PGconn* pg, const std::string& name, const char* sql, std::size_t params);

class Pipeline {
 public:
  // How far send got before libpq refused (the connection is then of no use): nothing queued,
  // only the prepare, or all of it.
  enum class Queued : std::uint8_t { Nothing, Prepare, Statement };

  // One statement's answer.
  struct Answer {
    ResultHandle result;         // its first result, when it ran
    std::optional<Error> error;  // why it did not: its prepare's error, or its own
    bool refused = false;        // that error is a server's refusal, not a result of a kind that
                                 // has no place here (an empty statement's, say)
    bool aborted = false;        // the server skipped it, or its prepare, for an error of an
                                 // earlier statement under the same sync
    bool stale = false;          // error is a cached statement gone or changed on the server:
                                 // forgotten, so that it is prepared afresh when run again
  };

  // What read found.
  enum class Step : std::uint8_t {
    Answer,     // the next statement's answer, complete
    Synced,     // the next sync's result: every statement before it is answered
    Busy,       // more is due and has not arrived
    Idle,       // nothing is due
    Lost,       // the connection failed; the answer's error says how
    OutOfStep,  // a result that does not fit what was sent: nothing read from here can be trusted
  };

  Pipeline(PGconn* pg, StatementCache& cache) : pg_(pg), cache_(cache) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Room for this many statements in flight without growing.
  void reserve(std::size_t statements) { items_.reserve(2 * statements + 1); }

  // Pipeline mode on and off; false when libpq refuses (off: results still due, or the
  // connection lost).
  bool enter();
  bool exit();

  // Queues a statement: prepared on the text's first use on this connection (while the cache
  // has room), or by its text when prepare is false.
  Queued send(const std::string& sql, const Params& params, bool prepare = true);
  // Ends the statements queued since the last sync: the server runs them as one implicit
  // transaction and answers the sync once they are through. False when libpq refuses.
  bool sync();

  // Takes the results libpq has read, without waiting, until something is complete: a
  // statement's answer (into answer) or a sync's. Busy when the rest is still to be read.
  Step read(Answer& answer);
  // Statements and syncs sent and not yet answered in full.
  std::size_t due() const { return items_.size(); }

 private:
  struct Item {
    enum class Kind : std::uint8_t { Prepare, Statement, Sync } kind;
    bool cached = false;  // a statement run by a name the cache had settled
    std::string name;     // the prepared statement's; empty when unprepared
  };

  // The front item's results are all in. True when that makes a statement's answer; a prepare's
  // outcome goes into the answer of the statement after it.
  bool finishFront(Answer& answer);

  PGconn* pg_;
  StatementCache& cache_;
  Fifo<Item> items_;
  // The front statement's answer so far, its prepare's results included.
  Answer current_;
  bool prepareMade_ = false;  // the front prepare succeeded
};

}  // namespace lib::pg::detail
