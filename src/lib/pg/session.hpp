#pragma once

// What a session's statements run on: the connection Pool::withSession holds, and the deadline
// of its call for statements whose context has none. Used by the thread running the session.

#include "lib/context/context.hpp"
#include "lib/pg/conn.hpp"
#include "lib/pg/pg.hpp"

namespace lib::pg {

struct Session::Impl {
  detail::Conn& conn;
  Clock::time_point deadline;  // of withSession's context, for statements without their own

  Clock::time_point deadlineFor(const Context& ctx) const {
    auto d = ctx.deadline();
    return d ? *d : deadline;
  }
};

}  // namespace lib::pg
