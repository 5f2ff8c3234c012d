#include "site/telemetry.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "auth/auth.hpp"
#include "lib/json/json.hpp"

namespace site {
namespace {

struct telemetryUpload {
  std::string Demo;
  std::optional<lib::json::Raw> Schema;
  std::vector<std::vector<double>> Hist;
  std::vector<lib::json::Raw> Events;
};

constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63

// The event's "frame" member as a nullable integer: NULL when absent, null or not an object;
// 0 when present but not an integer in range.
lib::pg::Param eventFrame(const lib::json::Raw& event) {
  std::optional<std::int64_t> frame;
  (void)lib::json::decode(event.text, [&](lib::json::Fields& f) { f.field("frame", frame); });
  return lib::pg::Param(frame);
}

}  // namespace

void telemetryHandler::upload(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto userID = auth::UserIDFromContext(r.context());
  if (!userID) {
    lib::http::error(w, "unauthorized", 401);
    return;
  }
  telemetryUpload up;
  auto body = r.readBody();
  if (!body || !lib::json::decode(*body, [&](lib::json::Fields& f) {
        f.field("demo", up.Demo);
        f.field("schema", up.Schema);
        f.field("hist", up.Hist);
        f.field("events", up.Events);
      })) {
    lib::http::error(w, "invalid telemetry payload", 400);
    return;
  }
  if (up.Demo.empty() || (up.Hist.empty() && up.Events.empty())) {
    lib::http::error(w, "telemetry payload needs demo and hist or events", 400);
    return;
  }
  // A frame number beyond the 64-bit range cannot be truncated to anything meaningful.
  for (const auto& row : up.Hist) {
    if (!row.empty() &&
        !(std::trunc(row[0]) > -kInt64Bound - 1 && std::trunc(row[0]) < kInt64Bound)) {
      lib::http::error(w, "invalid telemetry payload", 400);
      return;
    }
  }

  auto run = pool->queryRow(r.context(),
                            "INSERT INTO debug_runs (user_id, demo) VALUES ($1, $2) RETURNING id",
                            {*userID, up.Demo});
  if (!run) {
    log->error("telemetry: insert run", {{"error", run.error()}});
    lib::http::error(w, "telemetry store failed", 500);
    return;
  }
  std::int64_t runID = run->int64(0);

  std::vector<lib::pg::Statement> batch;
  batch.reserve(up.Hist.size() + up.Events.size() + 1);
  std::int64_t seq = 0;
  auto queue = [&](const char* kind, lib::pg::Param frame, std::string data) {
    batch.push_back({std::string("INSERT INTO debug_rows (run_id, seq, kind, frame, data) VALUES "
                                 "($1, $2, '") +
                         kind + "', $3, $4)",
                     {runID, seq, std::move(frame), std::move(data)}});
    ++seq;
  };
  if (up.Schema) queue("schema", lib::pg::Param(), up.Schema->text);
  for (const auto& row : up.Hist) {
    if (row.empty()) continue;
    lib::json::Array rest(row.begin() + 1, row.end());
    auto data = lib::json::write(lib::json::Object{{"v", std::move(rest)}});
    if (!data) continue;
    queue("frame", static_cast<std::int64_t>(std::trunc(row[0])), std::move(*data));
  }
  for (const auto& event : up.Events)
    queue("event", eventFrame(event), event.text);

  if (!batch.empty()) {
    if (auto st = pool->batch(r.context(), batch); !st) {
      log->error("telemetry: insert rows", {{"error", st.error()}, {"run_id", runID}});
      lib::http::error(w, "telemetry store failed", 500);
      return;
    }
  }
  auto answer = lib::json::write(lib::json::Object{{"rows", seq}, {"run_id", runID}});
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(*answer + "\n");
}

}  // namespace site
