// Authenticator secrets in totp_secrets, sealed with AES-256-GCM before they are written: setup,
// pending replacements, verification, and the last accepted time step, so that a code is good
// once. Blocks on PostgreSQL.
#include "auth/internal/totp/store.hpp"

#include <cassert>
#include <string>

#include "lib/crypto/crypto.hpp"

namespace auth::totp {
namespace {

// Tells a sealed value from a plain one in the same column. Neither "1" nor ":" is in the Base32
// alphabet, so a plain secret cannot begin with it by chance.
constexpr std::string_view kPrefix = "v1:";

// User 42 gives "42". seal and open must produce the very same bytes, so changing this format
// would make every value sealed before fail to decrypt.
std::string associatedData(std::int64_t userID) {
  return std::to_string(userID);
}

}  // namespace

Store::Store(std::shared_ptr<lib::pg::Pool> pool, std::string key)
    : pool_(std::move(pool)), key_(std::move(key)) {
  // AES-256 takes a key of exactly this length. The test exists only in builds without NDEBUG, so
  // the caller has to guarantee the size.
  assert(key_.size() == kKeySize);
}

lib::Result<std::string> Store::seal(std::int64_t userID, std::string_view secret) const {
  auto sealed = lib::crypto::aesGcmSeal(key_, secret, associatedData(userID));
  if (!sealed) return lib::failWrap("encrypt", sealed.error());
  return std::string(kPrefix) + lib::crypto::base64Encode(*sealed);
}

lib::Result<std::string> Store::open(std::int64_t userID, std::string_view stored) const {
  // Without the prefix the value is returned unchanged and the key plays no part, so success here
  // does not show that the value was authenticated.
  if (!stored.starts_with(kPrefix)) return std::string(stored);
  auto sealed = lib::crypto::base64Decode(stored.substr(kPrefix.size()));
  if (!sealed) return lib::fail("decrypt: invalid base64");
  // Fails on a different key, on altered bytes and on another user's id alike, because the GCM tag
  // covers the associated data as well as the ciphertext.
  auto plain = lib::crypto::aesGcmOpen(key_, *sealed, associatedData(userID));
  if (!plain) return lib::failWrap("decrypt", plain.error());
  return std::move(*plain);
}

lib::Status Store::CreateOrUpdate(const lib::Context& ctx, std::int64_t userID,
                                  std::string_view secret, std::string_view invite) const {
  auto sealed = seal(userID, secret);
  if (!sealed) return lib::failWrap("upsert totp secret", sealed.error());
  // The replaced secret's traces go with it. last_used_step must be cleared because acceptStep
  // takes just later steps: with step 100 left from the old secret, a code of the new one in step
  // 100 would be refused. An empty invite is stored as NULL and also clears an earlier one.
  auto r =
      pool_->exec(ctx,
                  "INSERT INTO totp_secrets (user_id, secret, verified, invite_token)"
                  " VALUES ($1, $2, false, $3)"
                  " ON CONFLICT (user_id) DO UPDATE SET secret = EXCLUDED.secret,"
                  " verified = false, created_at = now(), last_used_step = NULL,"
                  " pending_secret = NULL, invite_token = EXCLUDED.invite_token",
                  {userID, *sealed, invite.empty() ? lib::pg::Param() : lib::pg::Param(invite)});
  if (!r) return lib::failWrap("upsert totp secret", r.error());
  return {};
}

// sealed is written as it comes, so it must be the result of seal for this same userID; sealed for
// another user, it would be stored without complaint and fail later in open.
lib::Status Store::putVerified(lib::pg::Tx& tx, std::int64_t userID, std::string_view sealed,
                               std::int64_t step) const {
  // Storing step along with the secret uses up the code that confirmed it: acceptStep then refuses
  // that step.
  auto r = tx.exec(
      "INSERT INTO totp_secrets (user_id, secret, verified, last_used_step)"
      " VALUES ($1, $2, true, $3) ON CONFLICT (user_id) DO UPDATE SET secret = EXCLUDED.secret,"
      " verified = true, created_at = now(), last_used_step = EXCLUDED.last_used_step,"
      " pending_secret = NULL, invite_token = NULL",
      {userID, sealed, step});
  if (!r) return lib::failWrap("put verified totp secret", r.error());
  return {};
}

// Returns the current secret whether or not it is verified, and takes no notice of a pending one.
lib::Result<std::string> Store::GetSecret(const lib::Context& ctx, std::int64_t userID) const {
  auto row = pool_->queryRow(ctx, "SELECT secret FROM totp_secrets WHERE user_id = $1", {userID});
  if (!row) return lib::failWrap("get totp secret", row.error());
  auto plain = open(userID, row->text(0));
  if (!plain) return lib::failWrap("get totp secret", plain.error());
  return plain;
}

// The pending_secret condition is what leaves out a secret begun through setPending, including the
// row that call creates for a member who had none. The verified flag is not looked at; HasVerified
// answers that.
lib::Result<Store::Setup> Store::getSetup(const lib::Context& ctx, std::int64_t userID) const {
  auto row = pool_->queryRow(ctx,
                             "SELECT secret, invite_token FROM totp_secrets"
                             " WHERE user_id = $1 AND pending_secret IS NULL",
                             {userID});
  if (!row) return lib::failWrap("get totp setup", row.error());
  auto plain = open(userID, row->text(0));
  if (!plain) return lib::failWrap("get totp setup", plain.error());
  return Setup{.secret = std::move(*plain), .Invite = row->text(1)};
}

lib::Status Store::setPending(const lib::Context& ctx, std::int64_t userID,
                              std::string_view secret) const {
  auto sealed = seal(userID, secret);
  if (!sealed) return lib::failWrap("set pending totp secret", sealed.error());
  // An existing row changes in pending_secret alone, so its secret, verified flag and last step
  // still serve sign-in. Calling again overwrites the waiting secret, after which a Pending read
  // earlier no longer matches in promotePending.
  auto r = pool_->exec(ctx,
                       "INSERT INTO totp_secrets (user_id, secret, verified, pending_secret)"
                       " VALUES ($1, $2, false, $2)"
                       " ON CONFLICT (user_id) DO UPDATE SET pending_secret = EXCLUDED.secret",
                       {userID, *sealed});
  if (!r) return lib::failWrap("set pending totp secret", r.error());
  return {};
}

lib::Result<Store::Pending> Store::getPending(const lib::Context& ctx, std::int64_t userID) const {
  auto row = pool_->queryRow(ctx,
                             "SELECT pending_secret FROM totp_secrets"
                             " WHERE user_id = $1 AND pending_secret IS NOT NULL",
                             {userID});
  if (!row) return lib::failWrap("get pending totp secret", row.error());
  // Kept exactly as read, because promotePending compares this text with the column; sealing the
  // opened secret again need not give the same text.
  std::string stored = row->text(0);
  auto plain = open(userID, stored);
  if (!plain) return lib::failWrap("get pending totp secret", plain.error());
  return Pending{.secret = std::move(*plain), .stored = std::move(stored)};
}

lib::Result<bool> Store::promotePending(const lib::Context& ctx, std::int64_t userID,
                                        const Pending& pending, std::int64_t step) const {
  // Assignments read the row as it was before the update, so secret receives the waiting value
  // although the same statement clears it. If another setPending came in since the read, $3
  // matches nothing and the result is false. A second promotion also gives false, as NULL equals
  // nothing.
  auto r = pool_->exec(ctx,
                       "UPDATE totp_secrets SET secret = pending_secret, pending_secret = NULL,"
                       " verified = true, created_at = now(), last_used_step = $2"
                       " WHERE user_id = $1 AND pending_secret = $3",
                       {userID, step, pending.stored});
  if (!r) return lib::failWrap("promote pending totp secret", r.error());
  return *r > 0;
}

lib::Result<std::int64_t> Store::remove(lib::pg::Tx& tx, std::int64_t userID) {
  return tx.exec("DELETE FROM totp_secrets WHERE user_id = $1", {userID});
}

lib::Result<bool> Store::HasVerified(const lib::Context& ctx, std::int64_t userID) const {
  auto row = pool_->queryRow(ctx, "SELECT verified FROM totp_secrets WHERE user_id = $1", {userID});
  if (!row) return lib::failWrap("check totp verified", row.error());
  return row->boolean(0);
}

namespace {
// Sets the flag and nothing else: last_used_step is left for acceptStep to record.
constexpr std::string_view kMarkVerified =
    "UPDATE totp_secrets SET verified = true WHERE user_id = $1";
}  // namespace

lib::Status Store::MarkVerified(const lib::Context& ctx, std::int64_t userID) const {
  auto r = pool_->exec(ctx, kMarkVerified, {userID});
  if (!r) return lib::failWrap("mark totp verified", r.error());
  return {};
}

lib::Status Store::MarkVerified(lib::pg::Tx& tx, std::int64_t userID) const {
  auto r = tx.exec(kMarkVerified, {userID});
  if (!r) return lib::failWrap("mark totp verified", r.error());
  return {};
}

// The comparison and the write are one statement, so of two requests bringing the same code at
// once, the second waits for the row, sees the new step and changes nothing. With 100 recorded,
// steps 99 and 100 give false and 101 gives true; after that a code for 100 is refused even while
// it is still within tolerance.
lib::Result<bool> Store::acceptStep(const lib::Context& ctx, std::int64_t userID,
                                    std::int64_t step) const {
  auto r = pool_->exec(ctx,
                       "UPDATE totp_secrets SET last_used_step = $2 WHERE user_id = $1"
                       " AND (last_used_step IS NULL OR last_used_step < $2)",
                       {userID, step});
  if (!r) return lib::failWrap("accept totp step", r.error());
  return *r > 0;
}

}  // namespace auth::totp
