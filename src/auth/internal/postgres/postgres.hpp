#pragma once

// The auth side's PostgreSQL pool: its size and connection lifetime fixed here, and a ping
// before it is handed out. Made at start-up; the pool itself is for any thread.

#include <memory>
#include <string_view>

#include "lib/context/context.hpp"
#include "lib/pg/pg.hpp"

namespace auth::postgres {

inline constexpr int kMaxConns = 10;
inline constexpr std::chrono::seconds kMaxConnLifetime{3600};

// The auth side's one pool, shared by every store.
using Pool = std::shared_ptr<lib::pg::Pool>;

// Parses the DSN ("parse dsn: "), makes the pool with at most 10 connections living at most an
// hour whatever the DSN asks ("connect: "), and pings it ("ping: ", pool closed).
lib::Result<Pool> New(const lib::Context& ctx, std::string_view dsn);

}  // namespace auth::postgres
