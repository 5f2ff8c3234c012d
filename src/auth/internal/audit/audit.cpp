// Audit writes: one INSERT into auth_events, under the caller's context or, for Logger, a
// deadline of its own. Blocks on PostgreSQL.
#include "auth/internal/audit/audit.hpp"

namespace auth::audit {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail)"
    " VALUES ($1, $2, $3, $4, $5, $6)";

lib::pg::Params params(const Event& e) {
  lib::pg::Param user = e.UserID == 0 ? lib::pg::Param() : lib::pg::Param(e.UserID);
  return {user, e.Type, e.IP, e.UserAgent, e.OK, e.Detail};
}

}  // namespace

lib::Status Write(const lib::Context& ctx, lib::pg::Pool& pool, const Event& e) {
  auto r = pool.exec(ctx, kInsert, params(e));
  if (!r) return lib::failWrap("insert audit event", r.error());
  return {};
}

lib::Status Write(lib::pg::Tx& tx, const Event& e) {
  auto r = tx.exec(kInsert, params(e));
  if (!r) return lib::failWrap("insert audit event", r.error());
  return {};
}

void Logger::Record(const Event& e) const {
  auto ctx = lib::Context::background().withTimeout(kWriteTimeout);
  if (auto st = Write(ctx, *pool_, e); !st) {
    // The insert's own error, as it has always been logged.
    const lib::Error& cause = st.error().cause() ? *st.error().cause() : st.error();
    log_->warn("audit: write failed",
               {{"error", cause}, {"type", e.Type}, {"user_id", e.UserID}, {"ip", e.IP}});
  }
}

}  // namespace auth::audit
