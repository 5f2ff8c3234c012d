#pragma once

// Schema upgrades: which migrations a database has recorded in schema_migrations, applying the
// missing ones, and the start-up check of the server. Records are kept exactly as dev/stack's
// psql path keeps them (the file name, and the time by the column's default).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "auth/internal/migrate/migrations.hpp"
#include "lib/context/context.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pg.hpp"

namespace auth::migrate {

struct Applied {
  std::string name;
  std::chrono::system_clock::time_point at;
};

struct State {
  std::vector<Applied> applied;      // recorded, in name order
  std::vector<std::string> pending;  // in the set, not recorded, in name order
  std::vector<std::string> unknown;  // recorded, not in the set: a newer build ran
};

// A database never migrated (no schema_migrations table) has every migration pending.
lib::Result<State> inspect(const lib::Context& ctx, lib::pg::Pool& pool,
                           const std::vector<Migration>& set);

// Applies what the database has not recorded, in name order, each migration and its record in
// one transaction of its own, while holding an advisory lock so that concurrent runs apply
// each migration once. Stops at the first failure ("apply NAME: cause"), leaving the earlier
// ones applied and nothing of the failed one. Returns the names applied; onApplied hears each
// right after its commit.
lib::Result<std::vector<std::string>> apply(
    const lib::Context& ctx, lib::pg::Pool& pool, const std::vector<Migration>& set,
    const std::function<void(const std::string&)>& onApplied = {});

// For the server's start: an error naming the first migration the database lacks and the
// command that applies it; a Warn when the database has migrations this build does not know.
lib::Status Check(const lib::Context& ctx, lib::pg::Pool& pool, const std::vector<Migration>& set,
                  const lib::log::Logger& log);

}  // namespace auth::migrate
