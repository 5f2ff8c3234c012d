// The console's overview: the site at a glance as JSON, and the chart its page is served with.
// On the worker pool.
#include "auth/internal/console/chart.hpp"
#include "auth/internal/console/console.hpp"
#include "auth/internal/console/params.hpp"
#include "lib/time/rfc3339.hpp"

namespace auth::console {

// Both methods run the same operation for their figures and differ in how they treat its failure.
// overview writes the whole HTTP answer itself, with errors going through answerFailure, while
// chart logs the error and hands it back, so its caller decides what to show in the chart's place.
// Each call runs the operation anew, and nothing is shared between the two.
void Console::overview(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto o = deps->op->overview(r.context());
  if (!o) return answerFailure(w, *deps->log, "overview", o.error());
  lib::json::Array days;
  for (const auto& d : o->days) {
    // The first ten characters of the RFC 3339 text are its date, so 2026-03-01T00:00:00Z goes out
    // as 2026-03-01.
    days.emplace_back(lib::json::Object{{"day", lib::time::formatRFC3339(d.day).substr(0, 10)},
                                        {"failed", d.failed},
                                        {"sign_ins", d.signIns}});
  }
  writeJSON(w, 200,
            lib::json::Object{
                {"days", std::move(days)},
                {"failed_24h", o->failed24h},
                {"failed_30d", o->failed30d},
                {"live_sessions", o->liveSessions},
                {"members",
                 lib::json::Object{
                     {"active", o->active}, {"pending", o->pending}, {"suspended", o->suspended}}},
                {"pending_invites", o->pendingInvites},
                {"sign_ins_24h", o->signIns24h},
                {"sign_ins_30d", o->signIns30d},
            });
}

lib::Result<std::string> Console::chart(lib::http::Request& r) const {
  auto o = deps->op->overview(r.context());
  if (!o) {
    deps->log->error("console: overview chart failed", {{"error", o.error()}});
    return lib::fail(o.error());
  }
  return signInChart(o->days);
}

}  // namespace auth::console
