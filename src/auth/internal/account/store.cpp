// The account page's statements on a member's own sign-in methods; removals lock the member's
// row first so that two at once cannot both leave the account without a factor. Blocks on
// PostgreSQL.
#include "auth/internal/account/store.hpp"

namespace auth::account {
namespace {

constexpr const char* kPasskeyColumns =
    "id, COALESCE(name, ''), aaguid, backup_eligible, backup_state, transports, created_at,"
    " last_used_at";

Passkey passkeyFromRow(const lib::pg::Row& row) {
  Passkey p{.ID = row.bytes(0),
            .Name = row.text(1),
            .AAGUID = row.bytes(2),
            .BackupEligible = row.boolean(3),
            .BackupState = row.boolean(4),
            .Transports = {},
            .CreatedAt = row.time(6),
            .LastUsedAt = std::nullopt};
  if (!row.isNull(5)) p.Transports = row.textArray(5);
  if (!row.isNull(7)) p.LastUsedAt = row.time(7);
  return p;
}

// Locks the member's row so that two removals at once cannot both see a second factor left,
// then counts the passkeys and the verified app.
lib::Result<std::int64_t> lockedFactors(lib::pg::Tx& tx, std::int64_t userID) {
  auto locked = tx.queryRow("SELECT id FROM users WHERE id = $1 FOR UPDATE", {userID});
  if (!locked) {
    if (lib::is(locked.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("lock user", locked.error());
  }
  auto row = tx.queryRow(
      "SELECT (SELECT count(*) FROM webauthn_credentials WHERE user_id = $1)"
      " + (SELECT count(*) FROM totp_secrets WHERE user_id = $1 AND verified)",
      {userID});
  if (!row) return lib::failWrap("count factors", row.error());
  return row->int64(0);
}

}  // namespace

lib::Result<Profile> Store::ProfileOf(const lib::Context& ctx, std::int64_t userID) const {
  auto row = pool_->queryRow(
      ctx, "SELECT email, username, status, created_at, webauthn_handle FROM users WHERE id = $1",
      {userID});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("get profile", row.error());
  }
  return Profile{.Email = row->text(0),
                 .Username = row->text(1),
                 .Status = row->text(2),
                 .CreatedAt = row->time(3),
                 .WebAuthnHandle = row->bytes(4)};
}

lib::Result<std::vector<Passkey>> Store::Passkeys(const lib::Context& ctx,
                                                  std::int64_t userID) const {
  auto rows = pool_->query(ctx,
                           std::string("SELECT ") + kPasskeyColumns +
                               " FROM webauthn_credentials WHERE user_id = $1"
                               " ORDER BY created_at, id",
                           {userID});
  if (!rows) return lib::failWrap("list passkeys", rows.error());
  std::vector<Passkey> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows)
    out.push_back(passkeyFromRow(row));
  return out;
}

lib::Result<TotpState> Store::Totp(const lib::Context& ctx, std::int64_t userID) const {
  auto row = pool_->queryRow(
      ctx, "SELECT created_at FROM totp_secrets WHERE user_id = $1 AND verified", {userID});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return TotpState{};
    return lib::failWrap("get totp state", row.error());
  }
  return TotpState{.Enrolled = true, .CreatedAt = row->time(0)};
}

lib::Result<Passkey> Store::Rename(const lib::Context& ctx, std::int64_t userID,
                                   std::string_view id, std::string_view name) const {
  auto row = pool_->queryRow(ctx,
                             std::string("UPDATE webauthn_credentials SET name = $3"
                                         " WHERE id = $1 AND user_id = $2 RETURNING ") +
                                 kPasskeyColumns,
                             {lib::pg::Param::bytes(id), userID, name});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("rename passkey", row.error());
  }
  return passkeyFromRow(*row);
}

lib::Result<std::int64_t> Store::RemovePasskey(const lib::Context& ctx, std::int64_t userID,
                                               std::string_view id, std::int64_t minFactors) const {
  std::int64_t revoked = 0;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    auto factors = lockedFactors(tx, userID);
    if (!factors) return lib::fail(factors.error());
    auto mine = tx.query("SELECT 1 FROM webauthn_credentials WHERE id = $1 AND user_id = $2",
                         {lib::pg::Param::bytes(id), userID});
    if (!mine) return lib::failWrap("find passkey", mine.error());
    if (mine->rows.empty()) return lib::fail(ErrNotFound);
    if (*factors - 1 < minFactors) return lib::fail(ErrLastFactor);
    auto gone = tx.exec("DELETE FROM webauthn_credentials WHERE id = $1 AND user_id = $2",
                        {lib::pg::Param::bytes(id), userID});
    if (!gone) return lib::failWrap("delete passkey", gone.error());
    auto ended = tx.exec(
        "UPDATE sessions SET revoked = true WHERE credential_id = $1 AND user_id = $2"
        " AND method = 'passkey' AND NOT revoked",
        {lib::pg::Param::bytes(id), userID});
    if (!ended) return lib::failWrap("revoke passkey sessions", ended.error());
    revoked = *ended;
    return {};
  });
  if (!st) return lib::fail(st.error());
  return revoked;
}

lib::Result<std::int64_t> Store::EndCodeSessions(const lib::Context& ctx, std::int64_t userID,
                                                 std::string_view keepID) const {
  auto ended =
      pool_->exec(ctx,
                  "UPDATE sessions SET revoked = true WHERE user_id = $1 AND method = 'totp'"
                  " AND id <> $2 AND NOT revoked",
                  {userID, keepID});
  if (!ended) return lib::failWrap("revoke totp sessions", ended.error());
  return *ended;
}

lib::Result<std::int64_t> Store::RemoveTotp(const lib::Context& ctx, std::int64_t userID,
                                            std::int64_t minFactors) const {
  std::int64_t revoked = 0;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    auto factors = lockedFactors(tx, userID);
    if (!factors) return lib::fail(factors.error());
    auto mine = tx.query("SELECT 1 FROM totp_secrets WHERE user_id = $1 AND verified", {userID});
    if (!mine) return lib::failWrap("find totp secret", mine.error());
    if (mine->rows.empty()) return lib::fail(ErrNotFound);
    if (*factors - 1 < minFactors) return lib::fail(ErrLastFactor);
    auto gone = tx.exec("DELETE FROM totp_secrets WHERE user_id = $1", {userID});
    if (!gone) return lib::failWrap("delete totp secret", gone.error());
    auto ended = tx.exec(
        "UPDATE sessions SET revoked = true WHERE user_id = $1 AND method = 'totp'"
        " AND NOT revoked",
        {userID});
    if (!ended) return lib::failWrap("revoke totp sessions", ended.error());
    revoked = *ended;
    return {};
  });
  if (!st) return lib::fail(st.error());
  return revoked;
}

}  // namespace auth::account
