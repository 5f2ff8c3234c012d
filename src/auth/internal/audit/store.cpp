// Reading a member's audit events back and pruning old ones in batches. Blocks on PostgreSQL.
#include "auth/internal/audit/store.hpp"

#include "lib/text/text.hpp"

namespace auth::audit {

lib::Result<std::vector<Recorded>> Store::Recent(const lib::Context& ctx, std::int64_t userID,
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
                           .At = row.time(1),
                           .event = Event{.UserID = userID,
                                          .Type = row.text(2),
                                          .OK = row.boolean(3),
                                          .Detail = row.text(4),
                                          .IP = row.text(5),
                                          .UserAgent = row.text(6)}});
  }
  return out;
}

lib::Result<std::int64_t> Store::PruneBatch(const lib::Context& ctx,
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
