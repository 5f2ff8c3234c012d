#pragma once

// What a transaction's statements run on: the call Pool::transaction made, and whether a COPY is
// under way. Used by the thread running the transaction.

#include "lib/errors/errors.hpp"
#include "lib/pg/call.hpp"
#include "lib/pg/pg.hpp"

namespace lib::pg {

struct Tx::Impl {
  detail::Call& call;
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

}  // namespace lib::pg
