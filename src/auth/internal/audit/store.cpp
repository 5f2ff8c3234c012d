// auth_events' statements, the only file that writes the table: one INSERT for both kinds of
// write, reading a member's events back, pruning old ones in batches. Blocks on PostgreSQL.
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
      "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail)"
      " VALUES ($1, $2, $3, $4, $5, $6)",
      lib::pg::Params{user, e.Type, e.IP, e.UserAgent, e.OK, e.Detail});
  if (!r) return lib::failWrap("insert audit event", r.error());
  return {};
}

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
