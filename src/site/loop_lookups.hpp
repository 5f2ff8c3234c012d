#pragma once

// Each I/O loop's own database connection for the lookups made on it (the session prefetch):
// lib::pg::LoopLookups, lent the loop's readiness, deadlines and round ends.

#include <memory>

#include "lib/http/event_loop.hpp"
#include "lib/pg/pg.hpp"

namespace site {

// For lib::http::ServerOptions::loopLocal: from now on, pool's lookupRowAsync on this loop's
// thread runs on the loop's own connection. On the loop's thread, before it runs.
std::shared_ptr<void> attachLoopLookups(lib::http::EventLoop& loop,
                                        std::shared_ptr<lib::pg::Pool> pool);

}  // namespace site
