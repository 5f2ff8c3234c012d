// The console's audit routes: a page of events as JSON, and every event the filters select as
// CSV, sent a chunk at a time while the operator's eachEvent reads them in batches, so that
// neither the worker nor the answer ever holds more than a chunk whatever the table's size. On
// the worker pool.
#include "auth/internal/console/console.hpp"
#include "auth/internal/console/params.hpp"
#include "lib/text/csv.hpp"
#include "lib/time/rfc3339.hpp"

namespace auth::console {
namespace {

// What the CSV hands the connection at a time.
constexpr std::size_t kCsvChunk = 64 * 1024;

// The filters both the page and the download take; nullopt when one is bad (answered 400).
std::optional<admin::EventQuery> eventQuery(lib::http::ResponseWriter& w,
                                            const lib::http::Request& r) {
  Query query(r);
  admin::EventQuery q{.userID = query.id("user_id"),
                      .type = query.text("type", 64),
                      .ok = query.flag("ok"),
                      .IP = query.text("ip", 64),
                      .from = query.time("from"),
                      .to = query.time("to"),
                      .after = query.id("after"),
                      .limit = kAuditPage};
  if (q.from && q.to && *q.from >= *q.to) query.problem("from must be before to");
  if (query.refused(w)) return std::nullopt;
  return q;
}

lib::json::Value idOrNull(const std::optional<std::int64_t>& id) {
  return id ? lib::json::Value(*id) : lib::json::Value(nullptr);
}

void appendId(std::string& out, const std::optional<std::int64_t>& id) {
  if (id) out += std::to_string(*id);
}

}  // namespace

void Console::audit(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto q = eventQuery(w, r);
  if (!q) return;
  auto page = deps->op->events(r.context(), *q);
  if (!page) return answerFailure(w, *deps->log, "list events", page.error());
  lib::json::Array list;
  for (const auto& e : page->events) {
    list.emplace_back(lib::json::Object{{"actor_id", idOrNull(e.actorID)},
                                        {"created_at", lib::time::formatRFC3339(e.at)},
                                        {"detail", e.Detail},
                                        {"id", e.ID},
                                        {"ip", e.IP},
                                        {"ok", e.OK},
                                        {"type", e.Type},
                                        {"user_agent", e.UserAgent},
                                        {"user_id", idOrNull(e.UserID)}});
  }
  writeJSON(w, 200, lib::json::Object{{"events", std::move(list)}, {"next", idOrNull(page->next)}});
}

void Console::auditCsv(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto q = eventQuery(w, r);
  if (!q) return;
  w.header().set("Content-Type", "text/csv; charset=utf-8");
  w.header().set("Content-Disposition", "attachment; filename=\"audit.csv\"");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  // The header line goes out at once: the client sees the download start before the first
  // batch is read.
  w.write("id,created_at,user_id,actor_id,type,ok,ip,user_agent,detail\r\n");
  bool gone = !w.flush();
  std::string buf;
  buf.reserve(kCsvChunk + 4096);
  auto st =
      gone ? lib::Status{} : deps->op->eachEvent(r.context(), *q, [&](const admin::AuditEvent& e) {
        buf += std::to_string(e.ID);
        buf += ',';
        lib::time::appendRFC3339(buf, e.at);
        buf += ',';
        appendId(buf, e.UserID);
        buf += ',';
        appendId(buf, e.actorID);
        buf += ',';
        lib::text::appendCsvText(buf, e.Type);
        buf += e.OK ? ",true," : ",false,";
        lib::text::appendCsvText(buf, e.IP);
        buf += ',';
        lib::text::appendCsvText(buf, e.UserAgent);
        buf += ',';
        lib::text::appendCsvText(buf, e.Detail);
        buf += "\r\n";
        if (buf.size() < kCsvChunk) return lib::Status{};
        w.write(buf);
        buf.clear();
        if (!w.flush()) return lib::Status(lib::fail("client went away"));
        return lib::Status{};
      });
  if (!st) {
    // The header is out: the answer can only be cut short, which the client sees as a broken
    // download rather than a whole one.
    deps->log->warn("console: audit download cut short", {{"error", st.error()}});
    w.abort();
    return;
  }
  w.write(buf);
}

}  // namespace auth::console
