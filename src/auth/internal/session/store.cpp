// The sessions table's statements, the only file that writes it; the per-request lookup goes
// through the pool's lookup batcher so that concurrent requests share round trips. Blocks on
// PostgreSQL, but for getAsync.
#include "auth/internal/session/store.hpp"

#include "lib/text/text.hpp"

#include <chrono>

namespace auth::session {
// One statement both tests the member's status and inserts, so no suspension can slip in between
// the two. A user id with no row is not refused here: member is then empty, NOT EXISTS holds, and
// the insert is tried, leaving the outcome to the table's own constraints.
lib::Status Store::Create(const lib::Context& ctx, const Session& s) const {
  // An empty method or credentialId is stored as NULL, so a session without them matches neither
  // revokePasskeySessions nor the code-session statements. The credential id is bound as bytes
  // because it is raw binary, not text.
  auto r = pool_->exec(
      ctx,
      "WITH member AS (SELECT status FROM users WHERE id = $2 FOR SHARE)"
      " INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent,"
      " revoked, method, credential_id) SELECT $1, $2, $3, $4, $5, $6, false, $7, $8"
      " WHERE NOT EXISTS (SELECT 1 FROM member WHERE status = 'suspended')",
      {s.ID, s.UserID, lib::text::timestampUTC(s.CreatedAt), lib::text::timestampUTC(s.ExpiresAt),
       s.IP, s.UserAgent, s.method.empty() ? lib::pg::Param() : lib::pg::Param(s.method),
       s.credentialId.empty() ? lib::pg::Param() : lib::pg::Param::bytes(s.credentialId)});
  if (!r) return lib::failWrap("insert session", r.error());
  // The SELECT feeding the insert yields one row or none, and its WHERE is the suspension test, so
  // a count of zero without an error means the member is suspended.
  if (*r == 0) return lib::fail(ErrSuspended);
  return {};
}

namespace {

// Shared by Get and getAsync, so both apply the same test of what is live. fromLookup reads the
// columns by position, 0 to 6: adding or moving one here means changing it there too.
constexpr const char* kGetSQL =
    "SELECT id, user_id, created_at, expires_at, COALESCE(ip, ''),"
    " COALESCE(user_agent, ''), revoked FROM sessions"
    " WHERE id = $1 AND NOT revoked AND expires_at > now()";

// Unknown, revoked and expired ids all arrive as ErrNoRows and leave as the same bare ErrNotFound,
// so callers cannot tell them apart. Any other error is a database failure and keeps its cause
// under "get session".
lib::Result<Session> fromLookup(lib::Result<lib::pg::Row> row) {
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("get session", row.error());
  }
  // method, credentialId and handle stay empty, since kGetSQL does not select them; listLive is
  // the read that fills them.
  return Session{
      .ID = row->text(0),
      .UserID = row->int64(1),
      .CreatedAt = row->time(2),
      .ExpiresAt = row->time(3),
      .IP = row->text(4),
      .UserAgent = row->text(5),
      .Revoked = row->boolean(6),
  };
}

}  // namespace

lib::Result<Session> Store::Get(const lib::Context& ctx, std::string_view id) const {
  // Runs for every request that carries a cookie: shares round trips under load.
  return fromLookup(pool_->lookupRow(ctx, kGetSQL, {id}));
}

// Uses the statement and the row conversion of Get, so the two give the same answers; what differs
// is that the result goes to then.
void Store::getAsync(const lib::Context& ctx, std::string_view id,
                     std::move_only_function<void(lib::Result<Session>)> then) const {
  // then can be moved but not copied, so the lambda takes it over, and it must be mutable for the
  // held function to be called.
  pool_->lookupRowAsync(ctx, kGetSQL, {id},
                        [then = std::move(then)](lib::Result<lib::pg::Row> row) mutable {
                          then(fromLookup(std::move(row)));
                        });
}

// Success means the statement ran, not that a session ended: the row count is ignored, so an
// unknown id or one already revoked also succeeds and the call can be repeated freely.
lib::Status Store::Revoke(const lib::Context& ctx, std::string_view id) const {
  auto r = pool_->exec(ctx, "UPDATE sessions SET revoked = true WHERE id = $1", {id});
  if (!r) return lib::failWrap("revoke session", r.error());
  return {};
}

// Expired sessions are marked too, as there is no test of expires_at. NOT revoked merely spares
// rewriting rows that are already done.
lib::Status Store::RevokeAllByUser(const lib::Context& ctx, std::int64_t userID) const {
  auto r = pool_->exec(ctx, "UPDATE sessions SET revoked = true WHERE user_id = $1 AND NOT revoked",
                       {userID});
  if (!r) return lib::failWrap("revoke all sessions for user", r.error());
  return {};
}

namespace {
// One text for the pool and the transaction overloads, so that both revoke and count the same
// rows.
constexpr std::string_view kRevokeLive =
    "UPDATE sessions SET revoked = true WHERE user_id = $1 AND NOT revoked AND expires_at > now()";
}  // namespace

// The count leaves out sessions that had ended already: of five rows, one revoked and two expired,
// it changes and reports 2.
lib::Result<std::int64_t> Store::revokeLiveByUser(const lib::Context& ctx,
                                                  std::int64_t userID) const {
  auto r = pool_->exec(ctx, kRevokeLive, {userID});
  if (!r) return lib::failWrap("revoke live sessions for user", r.error());
  return *r;
}

// The revocations become visible with the caller's commit; if the transaction rolls back, the
// sessions stay live.
lib::Result<std::int64_t> Store::revokeLiveByUser(lib::pg::Tx& tx, std::int64_t userID) {
  return tx.exec(kRevokeLive, {userID});
}

// The id breaks ties between sessions created at the same instant, so repeated calls list them in
// the same order.
lib::Result<std::vector<Session>> Store::listLive(const lib::Context& ctx,
                                                  std::int64_t userID) const {
  auto rows = pool_->query(ctx,
                           "SELECT id, user_id, created_at, expires_at, COALESCE(ip, ''),"
                           " COALESCE(user_agent, ''), revoked, COALESCE(method, ''),"
                           " credential_id, handle FROM sessions"
                           " WHERE user_id = $1 AND NOT revoked AND expires_at > now()"
                           " ORDER BY created_at DESC, id",
                           {userID});
  if (!rows) return lib::failWrap("list sessions", rows.error());
  std::vector<Session> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    out.push_back(Session{
        .ID = row.text(0),
        .UserID = row.int64(1),
        .CreatedAt = row.time(2),
        .ExpiresAt = row.time(3),
        .IP = row.text(4),
        .UserAgent = row.text(5),
        .Revoked = row.boolean(6),
        .method = row.text(7),
        .credentialId = row.bytes(8),
        .handle = row.text(9),
    });
  }
  return out;
}

namespace {
// The handle alone would find the session; the user_id condition is what keeps one member from
// ending another's. The parameters are bound handle first, the reverse of the order in which the
// functions take them.
constexpr std::string_view kRevokeByHandle =
    "UPDATE sessions SET revoked = true"
    " WHERE handle = $1 AND user_id = $2 AND NOT revoked AND expires_at > now()";
}  // namespace

lib::Status Store::revokeByHandle(const lib::Context& ctx, std::int64_t userID,
                                  std::string_view handle) const {
  auto r = pool_->exec(ctx, kRevokeByHandle, {handle, userID});
  if (!r) return lib::failWrap("revoke session by handle", r.error());
  // The live test is part of the statement, so revoking the same handle a second time ends here as
  // well.
  if (*r == 0) return lib::fail(ErrNotFound);
  return {};
}

lib::Result<std::int64_t> Store::revokeByHandle(lib::pg::Tx& tx, std::int64_t userID,
                                                std::string_view handle) {
  return tx.exec(kRevokeByHandle, {handle, userID});
}

lib::Result<std::int64_t> Store::countLive(const lib::Context& ctx) const {
  auto row = pool_->queryRow(
      ctx, "SELECT count(*) FROM sessions WHERE NOT revoked AND expires_at > now()");
  if (!row) return lib::failWrap("count sessions", row.error());
  return row->int64(0);
}

// keepID is just excluded by comparison, not checked: if it is not one of the user's sessions,
// every live session of the user is revoked.
lib::Result<std::int64_t> Store::revokeOthers(const lib::Context& ctx, std::int64_t userID,
                                              std::string_view keepID) const {
  auto r = pool_->exec(ctx,
                       "UPDATE sessions SET revoked = true"
                       " WHERE user_id = $1 AND id <> $2 AND NOT revoked AND expires_at > now()",
                       {userID, keepID});
  if (!r) return lib::failWrap("revoke other sessions", r.error());
  return *r;
}

// The literal 'totp' must stay equal to kMethodCode, which sign-in stores. Sessions with a NULL
// method do not match and stay as they are. Expired sessions are counted, unlike in revokeOthers.
lib::Result<std::int64_t> Store::revokeOtherCodeSessions(const lib::Context& ctx,
                                                         std::int64_t userID,
                                                         std::string_view keepID) const {
  auto r = pool_->exec(ctx,
                       "UPDATE sessions SET revoked = true WHERE user_id = $1 AND method = 'totp'"
                       " AND id <> $2 AND NOT revoked",
                       {userID, keepID});
  if (!r) return lib::failWrap("revoke totp sessions", r.error());
  return *r;
}

// credential_id holds raw bytes, so the id is bound as bytes to compare equal to what Create
// stored. The literal 'passkey' must stay equal to kMethodPasskey.
lib::Result<std::int64_t> Store::revokePasskeySessions(lib::pg::Tx& tx, std::int64_t userID,
                                                       std::string_view credentialID) {
  return tx.exec(
      "UPDATE sessions SET revoked = true WHERE credential_id = $1 AND user_id = $2"
      " AND method = 'passkey' AND NOT revoked",
      {lib::pg::Param::bytes(credentialID), userID});
}

lib::Result<std::int64_t> Store::revokeCodeSessions(lib::pg::Tx& tx, std::int64_t userID) {
  return tx.exec(
      "UPDATE sessions SET revoked = true WHERE user_id = $1 AND method = 'totp' AND NOT revoked",
      {userID});
}

}  // namespace auth::session
