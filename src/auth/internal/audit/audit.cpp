// Logger: a security event recorded through the audit store's Write under a deadline of its
// own, its failure only logged. Blocks on PostgreSQL.
#include "auth/internal/audit/audit.hpp"

namespace auth::audit {

void Logger::Record(const Event& e) const {
  auto ctx = lib::Context::background().withTimeout(kWriteTimeout);
  if (auto st = write(ctx, *pool_, e); !st) {
    // The insert's own error, as it has always been logged.
    const lib::Error& cause = st.error().cause() ? *st.error().cause() : st.error();
    log_->warn("audit: write failed",
               {{"error", cause}, {"type", e.Type}, {"user_id", e.UserID}, {"ip", e.IP}});
  }
}

}  // namespace auth::audit
