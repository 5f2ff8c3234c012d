// auth_events' statements, the only file that writes the table: one INSERT for both kinds of
// write, reading a member's events or the filtered trail back (keyed on the id, in bounded
// batches), counting sign-ins, pruning old ones in batches. Blocks on PostgreSQL.
#include "auth/internal/audit/store.hpp"

#include "lib/text/text.hpp"

namespace auth::audit {
namespace {

// The one INSERT of an event, run by exec: the pool's under a deadline or a caller's
// transaction's.
template <class Exec>
lib::Status insert(Exec&& exec, const Event& e) {
  lib::pg::Param user = e.UserID == 0 ? lib::pg::Param() : lib::pg::Param(e.UserID);
  auto r = exec(
      "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail, actor_id)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7)",
      lib::pg::Params{user, e.Type, e.IP, e.UserAgent, e.OK, e.Detail, lib::pg::Param(e.actorID)});
  if (!r) return lib::failWrap("insert audit event", r.error());
  return {};
}

// The statement of one page of the trail: only the filters set take part, each a parameter,
// so every combination gets a plan of its own that can use the indexes.
struct PageQuery {
  std::string sql;
  lib::pg::Params params;
};

PageQuery pageQuery(const Filter& f, std::optional<std::int64_t> before, int limit) {
  PageQuery q{.sql =
                  "SELECT id, created_at, user_id, actor_id, type, ok, detail, ip, user_agent"
                  " FROM auth_events WHERE true",
              .params = {}};
  auto add = [&](std::string_view cond, lib::pg::Param p) {
    q.params.push_back(std::move(p));
    std::string n = "$" + std::to_string(q.params.size());
    std::string c(cond);
    c.replace(c.find('?'), 1, n);
    q.sql += " AND " + c;
  };
  if (f.userID) add("user_id = ?", *f.userID);
  if (!f.type.empty()) add("type = ?", f.type);
  if (f.ok) add("ok = ?", *f.ok);
  if (!f.IP.empty()) add("ip = ?", f.IP);
  if (f.from) add("created_at >= ?::timestamptz", lib::text::timestampUTC(*f.from));
  if (f.to) add("created_at < ?::timestamptz", lib::text::timestampUTC(*f.to));
  if (before) add("id < ?", *before);
  q.params.push_back(limit);
  q.sql += " ORDER BY id DESC LIMIT $" + std::to_string(q.params.size());
  return q;
}

Recorded recordedFromRow(const lib::pg::Row& row) {
  Recorded r{.ID = row.int64(0),
             .at = row.time(1),
             .event = Event{.UserID = row.isNull(2) ? 0 : row.int64(2),
                            .Type = row.text(4),
                            .OK = row.boolean(5),
                            .Detail = row.text(6),
                            .IP = row.text(7),
                            .UserAgent = row.text(8),
                            .actorID = std::nullopt}};
  if (!row.isNull(3)) r.event.actorID = row.int64(3);
  return r;
}

// The sign-in events the overview counts: a passkey's finish and a code's login.
constexpr std::string_view kSignInTypes = "type IN ('login_finish', 'totp_login')";

}  // namespace

lib::Status write(const lib::Context& ctx, lib::pg::Pool& pool, const Event& e) {
  return insert(
      [&](std::string_view sql, const lib::pg::Params& p) { return pool.exec(ctx, sql, p); }, e);
}

lib::Status write(lib::pg::Tx& tx, const Event& e) {
  return insert([&](std::string_view sql, const lib::pg::Params& p) { return tx.exec(sql, p); }, e);
}

lib::Result<std::vector<Recorded>> Store::recent(const lib::Context& ctx, std::int64_t userID,
                                                 int limit) const {
  auto rows = pool_->query(ctx,
                           "SELECT id, created_at, type, ok, detail, ip, user_agent"
                           " FROM auth_events WHERE user_id = $1"
                           " ORDER BY created_at DESC, id DESC LIMIT $2",
                           {userID, limit});
  if (!rows) return lib::failWrap("list audit events", rows.error());
  std::vector<Recorded> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    out.push_back(Recorded{.ID = row.int64(0),
                           .at = row.time(1),
                           .event = Event{.UserID = userID,
                                          .Type = row.text(2),
                                          .OK = row.boolean(3),
                                          .Detail = row.text(4),
                                          .IP = row.text(5),
                                          .UserAgent = row.text(6)}});
  }
  return out;
}

lib::Result<std::vector<Recorded>> Store::page(const lib::Context& ctx, const Filter& f,
                                               std::optional<std::int64_t> before,
                                               int limit) const {
  auto q = pageQuery(f, before, limit);
  auto rows = pool_->query(ctx, q.sql, q.params);
  if (!rows) return lib::failWrap("list audit events", rows.error());
  std::vector<Recorded> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows)
    out.push_back(recordedFromRow(row));
  return out;
}

lib::Status Store::eachMatching(const lib::Context& ctx, const Filter& f,
                                const std::function<lib::Status(const Recorded&)>& fn) const {
  std::optional<std::int64_t> before;
  for (;;) {
    // One batch in memory at a time; the next starts below the last id handed on.
    auto batch = page(ctx, f, before, kBatchRows);
    if (!batch) return lib::fail(batch.error());
    for (const auto& r : *batch) {
      if (auto st = fn(r); !st) return st;
    }
    if (batch->size() < static_cast<std::size_t>(kBatchRows)) return {};
    before = batch->back().ID;
  }
}

lib::Result<SignIns> Store::signInsSince(const lib::Context& ctx,
                                         std::chrono::system_clock::time_point since) const {
  auto row = pool_->queryRow(ctx,
                             "SELECT count(*) FILTER (WHERE ok), count(*) FILTER (WHERE NOT ok)"
                             " FROM auth_events WHERE " +
                                 std::string(kSignInTypes) + " AND created_at >= $1",
                             {lib::text::timestampUTC(since)});
  if (!row) return lib::failWrap("count sign-ins", row.error());
  return SignIns{.ok = row->int64(0), .failed = row->int64(1)};
}

lib::Result<std::vector<DaySignIns>> Store::signInsByDay(
    const lib::Context& ctx, std::chrono::system_clock::time_point since) const {
  auto rows = pool_->query(
      ctx,
      "SELECT date_trunc('day', created_at AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' AS day,"
      " count(*) FILTER (WHERE ok), count(*) FILTER (WHERE NOT ok) FROM auth_events WHERE " +
          std::string(kSignInTypes) +
          " AND created_at >= date_trunc('day', $1::timestamptz AT TIME ZONE 'UTC')"
          " AT TIME ZONE 'UTC' GROUP BY day ORDER BY day",
      {lib::text::timestampUTC(since)});
  if (!rows) return lib::failWrap("count sign-ins by day", rows.error());
  std::vector<DaySignIns> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    out.push_back({.day = row.time(0), .counts = {.ok = row.int64(1), .failed = row.int64(2)}});
  }
  return out;
}

lib::Result<std::int64_t> Store::pruneBatch(const lib::Context& ctx,
                                            std::chrono::system_clock::time_point before,
                                            std::int64_t batch) const {
  // The rows are picked by the created_at index and locked only for this one statement, so
  // audit writes never wait long behind a prune.
  auto r = pool_->exec(ctx,
                       "DELETE FROM auth_events WHERE id IN (SELECT id FROM auth_events"
                       " WHERE created_at < $1 ORDER BY created_at LIMIT $2)",
                       {lib::text::timestampUTC(before), batch});
  if (!r) return lib::failWrap("prune audit events", r.error());
  return *r;
}

}  // namespace auth::audit
