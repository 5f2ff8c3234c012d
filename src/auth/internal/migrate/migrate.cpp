// Schema upgrades under an advisory lock, so that two binaries migrating at once apply each
// migration once; each migration and its record commit together. Blocks on PostgreSQL.
#include "auth/internal/migrate/migrate.hpp"

#include <algorithm>
#include <set>

namespace auth::migrate {
namespace {

// Taken by every migration run on the database, whichever binary runs it.
constexpr std::int64_t kLockKey = 8534161265304628583;  // "vontramg"

// The table as dev/stack has always made it.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " name text PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())";

// A schema change may take long on a big table: only a signal or this bound stops it.
constexpr auto kStatementBound = std::chrono::hours(24);

bool undefinedTable(const lib::Error& e) {
  return lib::sqlstateOf(e) == "42P01";
}

}  // namespace

lib::Result<State> inspect(const lib::Context& ctx, lib::pg::Pool& pool,
                           const std::vector<Migration>& set) {
  State st;
  auto rows = pool.query(ctx, "SELECT name, applied_at FROM schema_migrations ORDER BY name");
  if (!rows && !undefinedTable(rows.error())) {
    return lib::failWrap("read schema_migrations", rows.error());
  }
  std::set<std::string, std::less<>> known;
  for (const auto& m : set)
    known.insert(m.name);
  std::set<std::string, std::less<>> recorded;
  if (rows) {
    for (const auto& row : rows->rows) {
      std::string name = row.text(0);
      recorded.insert(name);
      if (known.contains(name)) {
        st.applied.push_back({name, row.time(1)});
      } else {
        st.unknown.push_back(name);
      }
    }
  }
  for (const auto& m : set) {
    if (!recorded.contains(m.name)) st.pending.push_back(m.name);
  }
  return st;
}

lib::Result<std::vector<std::string>> apply(
    const lib::Context& ctx, lib::pg::Pool& pool, const std::vector<Migration>& set,
    const std::function<void(const std::string&)>& onApplied) {
  std::vector<std::string> done;
  auto longCtx = ctx.withTimeout(kStatementBound);
  auto st = pool.withSession(longCtx, [&](lib::pg::Session& s) -> lib::Status {
    // Waits for a concurrent run to finish; its work is then seen below and not repeated.
    if (auto r = s.query(longCtx, "SELECT pg_advisory_lock($1)", {kLockKey}); !r) {
      return lib::failWrap("lock migrations", r.error());
    }
    if (auto r = s.script(ctx, kCreateTable); !r) {
      return lib::failWrap("create schema_migrations", r.error());
    }
    auto rows = s.query(ctx, "SELECT name FROM schema_migrations");
    if (!rows) return lib::failWrap("read schema_migrations", rows.error());
    std::set<std::string, std::less<>> recorded;
    for (const auto& row : rows->rows)
      recorded.insert(row.text(0));

    for (const auto& m : set) {
      if (recorded.contains(m.name)) continue;
      auto step = [&]() -> lib::Status {
        if (auto r = s.script(ctx, "BEGIN"); !r) return r;
        if (auto r = s.script(longCtx, m.sql); !r) return r;
        if (auto r = s.exec(ctx, "INSERT INTO schema_migrations (name) VALUES ($1)", {m.name});
            !r) {
          return lib::fail(r.error());
        }
        return s.script(ctx, "COMMIT");
      };
      if (auto r = step(); !r) {
        // The connection is closed after the session, which ends the transaction too; the
        // rollback only makes that explicit while the connection lives.
        (void)s.script(ctx, "ROLLBACK");
        return lib::failWrap("apply " + m.name, r.error());
      }
      done.push_back(m.name);
      if (onApplied) onApplied(m.name);
    }
    return {};
  });
  if (!st) return lib::fail(st.error());
  return done;
}

lib::Status Check(const lib::Context& ctx, lib::pg::Pool& pool, const std::vector<Migration>& set,
                  const lib::log::Logger& log) {
  auto st = inspect(ctx, pool, set);
  if (!st) return lib::failWrap("schema", st.error());
  if (!st->pending.empty()) {
    return lib::fail("schema: migration " + st->pending.front() +
                     " is not applied; run \"site migrate\"");
  }
  if (!st->unknown.empty()) {
    lib::json::Array names(st->unknown.begin(), st->unknown.end());
    // A newer instance migrated the database; this one keeps serving through a rolling upgrade.
    log.warn("schema: database has migrations this build does not know",
             {{"migrations", std::move(names)}});
  }
  return {};
}

}  // namespace auth::migrate
