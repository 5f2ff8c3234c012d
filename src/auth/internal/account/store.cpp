// The account page's reads and its removals. Each removal is one transaction of the owning
// stores' steps that locks the member's row first, so that two at once cannot both leave the
// account without a factor. Blocks on PostgreSQL.
#include "auth/internal/account/store.hpp"

#include "auth/internal/session/store.hpp"
#include "auth/internal/totp/store.hpp"

namespace auth::account {
namespace {

// Locks the member's row so that two removals at once cannot both see a second factor left,
// then counts the passkeys and the verified app.
lib::Result<std::int64_t> lockedFactors(lib::pg::Tx& tx, std::int64_t userID) {
  // The lock is held until the transaction ends, so a second removal for the same member waits
  // here. The count must stay a separate, later statement: at PostgreSQL's default isolation each
  // statement sees what was committed before it began, so the one that waited counts what the
  // first left.
  auto locked = tx.queryRow("SELECT id FROM users WHERE id = $1 FOR UPDATE", {userID});
  if (!locked) {
    if (lib::is(locked.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("lock user", locked.error());
  }
  // Two passkeys and a verified app give 3; an app whose setup was never verified adds nothing.
  // The outer SELECT has no FROM and so yields one row even when both counts are 0.
  auto row = tx.queryRow(
      "SELECT (SELECT count(*) FROM webauthn_credentials WHERE user_id = $1)"
      " + (SELECT count(*) FROM totp_secrets WHERE user_id = $1 AND verified)",
      {userID});
  if (!row) return lib::failWrap("count factors", row.error());
  return row->int64(0);
}

}  // namespace

lib::Result<Profile> Store::profileOf(const lib::Context& ctx, std::int64_t userID) const {
  auto row = pool_->queryRow(
      ctx, "SELECT email, username, status, created_at, webauthn_handle FROM users WHERE id = $1",
      {userID});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("get profile", row.error());
  }
  // Columns are read by position, so this order must match the SELECT list.
  return Profile{.Email = row->text(0),
                 .Username = row->text(1),
                 .Status = storedMemberStatus(row->text(2)),
                 .CreatedAt = row->time(3),
                 .WebAuthnHandle = row->bytes(4)};
}

lib::Result<std::vector<Passkey>> Store::passkeys(const lib::Context& ctx,
                                                  std::int64_t userID) const {
  return users_.memberPasskeys(ctx, userID);
}

lib::Result<TotpState> Store::totpState(const lib::Context& ctx, std::int64_t userID) const {
  auto row = pool_->queryRow(
      ctx, "SELECT created_at FROM totp_secrets WHERE user_id = $1 AND verified", {userID});
  if (!row) {
    // No row is a normal answer here, not ErrNotFound: the member has no app, or has one still
    // unverified. An unknown userID gets the same answer.
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return TotpState{};
    return lib::failWrap("get totp state", row.error());
  }
  return TotpState{.enrolled = true, .CreatedAt = row->time(0)};
}

lib::Result<Passkey> Store::rename(const lib::Context& ctx, std::int64_t userID,
                                   std::string_view id, std::string_view name) const {
  auto renamed = users_.renamePasskey(ctx, userID, id, name);
  if (!renamed) return lib::fail(renamed.error());
  // The outer layer carries the store's failure, the inner one is empty when nothing was renamed;
  // both must be checked before the double dereference below.
  if (!*renamed) return lib::fail(ErrNotFound);
  return std::move(**renamed);
}

// Lock and count, check that the passkey is the member's, check the minimum, delete, then revoke
// its sessions: a failure at one step returns before the next. The result is the number
// revokePasskeySessions reports.
lib::Result<std::int64_t> Store::removePasskey(const lib::Context& ctx, std::int64_t userID,
                                               std::string_view id, std::int64_t minFactors) const {
  // Kept outside the lambda, which can only return a Status; it is read only once the transaction
  // has succeeded.
  std::int64_t revoked = 0;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    auto factors = lockedFactors(tx, userID);
    if (!factors) return lib::fail(factors.error());
    // Asked before the minimum is checked, so an unknown id or another member's passkey answers
    // ErrNotFound, not ErrLastFactor. It also proves that the passkey is among the factors
    // counted, which the subtraction below relies on.
    auto mine = tx.query("SELECT 1 FROM webauthn_credentials WHERE id = $1 AND user_id = $2",
                         {lib::pg::Param::bytes(id), userID});
    if (!mine) return lib::failWrap("find passkey", mine.error());
    if (mine->rows.empty()) return lib::fail(ErrNotFound);
    // With minFactors 1, a member with two factors passes (2 - 1 = 1), and one with a single
    // factor is refused (0 < 1).
    if (*factors - 1 < minFactors) return lib::fail(ErrLastFactor);
    auto gone = user::Store::removeCredential(tx, userID, id);
    if (!gone) return lib::failWrap("delete passkey", gone.error());
    // Runs on the same tx as the deletion, so the passkey cannot be gone while its sessions live
    // on because this step failed.
    auto ended = session::Store::revokePasskeySessions(tx, userID, id);
    if (!ended) return lib::failWrap("revoke passkey sessions", ended.error());
    revoked = *ended;
    return {};
  });
  if (!st) return lib::fail(st.error());
  return revoked;
}

lib::Result<std::int64_t> Store::removeTotp(const lib::Context& ctx, std::int64_t userID,
                                            std::int64_t minFactors) const {
  std::int64_t revoked = 0;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    auto factors = lockedFactors(tx, userID);
    if (!factors) return lib::fail(factors.error());
    // The verified condition must match the one in lockedFactors: an unverified secret is not in
    // the count, so taking one off for it would charge the member for a passkey. Such a secret
    // answers ErrNotFound and is not removed.
    auto mine = tx.query("SELECT 1 FROM totp_secrets WHERE user_id = $1 AND verified", {userID});
    if (!mine) return lib::failWrap("find totp secret", mine.error());
    if (mine->rows.empty()) return lib::fail(ErrNotFound);
    // Passkeys count towards the minimum too: an app and one passkey pass with minFactors 1 (2 - 1
    // = 1) and are refused with 2 (1 < 2).
    if (*factors - 1 < minFactors) return lib::fail(ErrLastFactor);
    auto gone = totp::Store::remove(tx, userID);
    if (!gone) return lib::failWrap("delete totp secret", gone.error());
    auto ended = session::Store::revokeCodeSessions(tx, userID);
    if (!ended) return lib::failWrap("revoke totp sessions", ended.error());
    revoked = *ended;
    return {};
  });
  if (!st) return lib::fail(st.error());
  return revoked;
}

}  // namespace auth::account
