// Recovery links in recovery_links, their one writer: created, checked, holding the sealed app
// secret offered on the link's page, and redeemed in one transaction of the owning stores' steps
// that claims the link under its row lock. Blocks on PostgreSQL.
#include "auth/internal/recovery/store.hpp"

#include "auth/internal/invite/store.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/totp/store.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"

namespace auth::recovery {
namespace {

// linkFromRow reads these by position, so a change in the order or number of columns must be made
// in both places.
constexpr std::string_view kLinkColumns =
    "token, user_id, remove_passkeys, remove_totp, created_at, expires_at, consumed_at,"
    " totp_secret";

Link linkFromRow(const lib::pg::Row& row) {
  Link link{
      .Token = row.text(0),
      .UserID = row.int64(1),
      .removePasskeys = row.boolean(2),
      .removeTotp = row.boolean(3),
      .CreatedAt = row.time(4),
      .ExpiresAt = row.time(5),
      .ConsumedAt = std::nullopt,
      .totpSecret = row.text(7),
  };
  // A NULL consumed_at stays nullopt, which is how Validate tells an unused link from a used one.
  if (!row.isNull(6)) link.ConsumedAt = row.time(6);
  return link;
}

}  // namespace

namespace {
// Shared by Create and the transaction step create. It leaves out consumed_at and totp_secret,
// which take their column defaults.
constexpr std::string_view kInsertLink =
    "INSERT INTO recovery_links (token, user_id, remove_passkeys, remove_totp,"
    " created_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6)";

// Builds the values in the order of $1 to $6 in kInsertLink. Only the stored form of the token
// goes to the database, and the expiry is counted from the same instant as the creation: a link
// made at 12:00 with validFor of 24 hours expires at 12:00 the next day.
lib::pg::Params linkParams(const std::string& token, std::int64_t userID,
                           std::chrono::system_clock::time_point created,
                           std::chrono::system_clock::duration validFor, bool removePasskeys,
                           bool removeTOTP) {
  return {invite::storedForm(token),
          userID,
          removePasskeys,
          removeTOTP,
          lib::text::timestampUTC(created),
          lib::text::timestampUTC(created + validFor)};
}
}  // namespace

lib::Result<std::string> Store::Create(const lib::Context& ctx, std::int64_t userID,
                                       std::chrono::system_clock::duration validFor,
                                       bool removePasskeys, bool removeTOTP) const {
  // 32 random bytes become 64 hex digits. The returned string is the one copy of the plain token,
  // so a caller that loses it has to create another link.
  std::string token = lib::crypto::hexEncode(lib::crypto::randomBytes(32));
  auto r = pool_->exec(ctx, kInsertLink,
                       linkParams(token, userID, std::chrono::system_clock::now(), validFor,
                                  removePasskeys, removeTOTP));
  if (!r) return lib::failWrap("insert recovery link", r.error());
  return token;
}

// Takes the creation time from the caller instead of reading the clock. The token works only once
// the caller's transaction commits; after a rollback no row matches it.
lib::Result<std::string> Store::create(lib::pg::Tx& tx, std::int64_t userID,
                                       std::chrono::system_clock::time_point created,
                                       std::chrono::system_clock::duration validFor,
                                       bool removePasskeys, bool removeTOTP) {
  std::string token = lib::crypto::hexEncode(lib::crypto::randomBytes(32));
  auto r = tx.exec(kInsertLink,
                   linkParams(token, userID, created, validFor, removePasskeys, removeTOTP));
  if (!r) return lib::fail(r.error());
  return token;
}

// Reads without a lock, so the answer may be out of date by the time the link is used; redeem
// tests use and expiry again as it claims. A malformed token is turned away before any query.
Validated Store::Validate(const lib::Context& ctx, std::string_view token) const {
  if (!invite::wellFormedToken(token)) return {{}, lib::Error(ErrNotFound)};
  auto row = pool_->queryRow(
      ctx, "SELECT " + std::string(kLinkColumns) + " FROM recovery_links WHERE token = $1",
      {invite::storedForm(token)});
  if (!row) return {{}, lib::Error(ErrNotFound)};
  Link link = linkFromRow(*row);
  if (link.ConsumedAt) return {std::move(link), lib::Error(ErrConsumed)};
  // The comparison is strict, so a link still holds at the very instant of expiry, as with
  // expires_at >= now() in the queries below. This test goes by the process's clock, those by the
  // database's.
  if (std::chrono::system_clock::now() > link.ExpiresAt) {
    return {std::move(link), lib::Error(ErrExpired)};
  }
  return {std::move(link), std::nullopt};
}

// The tests for use and expiry sit in the UPDATE itself, leaving no gap between checking the link
// and writing the secret. The count of changed rows then tells whether the link could take it.
lib::Result<bool> Store::offerTotpSecret(const lib::Context& ctx, std::string_view token,
                                         std::string_view sealed) const {
  if (!invite::wellFormedToken(token)) return false;
  auto r = pool_->exec(ctx,
                       "UPDATE recovery_links SET totp_secret = $2 WHERE token = $1"
                       " AND consumed_at IS NULL AND expires_at >= now()",
                       {invite::storedForm(token), sealed});
  if (!r) return lib::failWrap("offer recovery totp secret", r.error());
  return *r > 0;
}

lib::Result<std::optional<Link>> Store::offered(const lib::Context& ctx,
                                                std::int64_t userID) const {
  // The token as second sort key makes the choice repeatable when two links have the same creation
  // time.
  auto rows = pool_->query(ctx,
                           "SELECT " + std::string(kLinkColumns) +
                               " FROM recovery_links WHERE user_id = $1 AND totp_secret IS NOT NULL"
                               " AND consumed_at IS NULL AND expires_at >= now()"
                               " ORDER BY created_at DESC, token LIMIT 1",
                           {userID});
  if (!rows) return lib::failWrap("offered recovery link", rows.error());
  if (rows->rows.empty()) return std::optional<Link>();
  return std::optional<Link>(linkFromRow(rows->rows[0]));
}

// Takes the column value as it stands, so the token must not go through storedForm again on the
// way to the query. The claim comes first, so a losing use returns before any factor is touched.
lib::Result<Redeemed> Store::redeem(const lib::Context& ctx, std::string_view stored,
                                    std::int64_t userID,
                                    const std::function<lib::Status(lib::pg::Tx&)>& enrol) const {
  Redeemed out;
  bool claimed = false;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    // The row lock this takes makes a parallel use wait, then find the link consumed.
    auto claim = tx.query(
        "UPDATE recovery_links SET consumed_at = now(), totp_secret = NULL"
        " WHERE token = $1 AND user_id = $2 AND consumed_at IS NULL AND expires_at >= now()"
        " RETURNING remove_passkeys, remove_totp",
        {stored, userID});
    if (!claim) return lib::failWrap("claim recovery link", claim.error());
    // No row means nothing was changed, so the transaction ends without error and claimed, still
    // false, becomes ErrConsumed after it.
    if (claim->rows.empty()) return {};
    claimed = true;
    out.removePasskeys = claim->rows[0].boolean(0);
    out.removeTotp = claim->rows[0].boolean(1);
    if (out.removePasskeys) {
      auto n = user::Store::removeCredentials(tx, userID);
      if (!n) return lib::failWrap("remove passkeys", n.error());
      out.passkeysRemoved = *n;
    }
    if (out.removeTotp) {
      auto n = totp::Store::remove(tx, userID);
      if (!n) return lib::failWrap("remove totp secret", n.error());
      out.totpRemoved = *n > 0;
    }
    // Enrolment has to follow the removals: run earlier, a new factor of the kind being removed
    // would be deleted with the old ones.
    if (auto e = enrol(tx); !e) return e;
    // Goes by what the link names, not by what was found: with removeTotp set and no secret
    // stored, totpRemoved is false but the sessions are still revoked.
    if (out.removePasskeys || out.removeTotp) {
      // Whoever holds the lost factor may hold a session made with it too.
      auto n = session::Store::revokeLiveByUser(tx, userID);
      if (!n) return lib::failWrap("revoke sessions", n.error());
      out.sessionsRevoked = *n;
    }
    return {};
  });
  // An error from any step discards out, whose counts may already be filled in for removals that
  // did not commit.
  if (!st) return lib::fail(st.error());
  if (!claimed) return lib::fail(ErrConsumed);
  return out;
}

}  // namespace auth::recovery
