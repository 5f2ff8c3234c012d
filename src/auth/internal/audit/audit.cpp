#include "auth/internal/audit/audit.hpp"

namespace auth::audit {

void Logger::Record(const Event& e) const {
  auto ctx = lib::Context::background().withTimeout(kWriteTimeout);
  lib::pg::Param user = e.UserID == 0 ? lib::pg::Param() : lib::pg::Param(e.UserID);
  auto r = pool_->exec(ctx,
                       "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail)"
                       " VALUES ($1, $2, $3, $4, $5, $6)",
                       {user, e.Type, e.IP, e.UserAgent, e.OK, e.Detail});
  if (!r) {
    log_->warn("audit: write failed",
               {{"error", r.error()}, {"type", e.Type}, {"user_id", e.UserID}, {"ip", e.IP}});
  }
}

}  // namespace auth::audit
