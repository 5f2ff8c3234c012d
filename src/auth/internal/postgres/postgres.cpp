// Making the auth side's pool and pinging it: blocks on PostgreSQL, at start-up.
#include "auth/internal/postgres/postgres.hpp"

namespace auth::postgres {

lib::Result<Pool> New(const lib::Context& ctx, std::string_view dsn) {
  lib::pg::PoolOptions opts;
  opts.maxConns = kMaxConns;
  opts.maxLifetime = kMaxConnLifetime;
  auto pool = lib::pg::Pool::create(dsn, opts);
  if (!pool) return lib::failWrap("parse dsn", pool.error());
  if (auto st = (*pool)->ping(ctx); !st) {
    (*pool)->close();
    return lib::failWrap("ping", st.error());
  }
  return *pool;
}

}  // namespace auth::postgres
