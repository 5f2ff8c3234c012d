#pragma once

// Per-user authenticator secrets in totp_secrets, whose one writer this store is (the account
// and recovery stores remove a secret through Remove, in their own transactions). Encrypted at
// rest: "v1:" + Base64 of AES-256-GCM (nonce || ciphertext || tag) with the user id's decimal
// text as associated data, so a value copied to another user's row does not decrypt. Rows
// holding plain Base32 (written before encryption) still read.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/internal/totp/totp.hpp"
#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"
#include "lib/pg/pg.hpp"

namespace auth::totp {

inline constexpr std::size_t kKeySize = 32;

class Store {
 public:
  // key: kKeySize bytes.
  Store(std::shared_ptr<lib::pg::Pool> pool, std::string key);

  // Inserts the secret unverified, or replaces the user's secret: unverified again, created_at
  // now, no step accepted yet. invite: the stored form of the invite the setup began with.
  lib::Status CreateOrUpdate(const lib::Context& ctx, std::int64_t userID, std::string_view secret,
                             std::string_view invite = {}) const;
  // A verified secret (sealed by Seal) with step as its last accepted code, in place of any
  // secret the user had, inside a transaction the caller runs.
  lib::Status putVerified(lib::pg::Tx& tx, std::int64_t userID, std::string_view sealed,
                          std::int64_t step) const;
  // The stored form of a user's secret, and back (a plain Base32 value reads as itself).
  lib::Result<std::string> seal(std::int64_t userID, std::string_view secret) const;
  lib::Result<std::string> open(std::int64_t userID, std::string_view stored) const;
  // The Base32 secret; a user without a row gets an error wrapping lib::pg::ErrNoRows.
  lib::Result<std::string> GetSecret(const lib::Context& ctx, std::int64_t userID) const;
  // No row is an error wrapping lib::pg::ErrNoRows, not false.
  lib::Result<bool> HasVerified(const lib::Context& ctx, std::int64_t userID) const;
  // A setup begun by the registration page: the Base32 secret and the invite it began with
  // (empty when none was kept). A secret begun on the account page is not one: only a code
  // confirmed there, by a member recently signed in, may make it theirs. No such setup is an
  // error wrapping lib::pg::ErrNoRows.
  struct Setup {
    std::string secret;
    std::string Invite;
  };
  lib::Result<Setup> getSetup(const lib::Context& ctx, std::int64_t userID) const;
  // Succeeds also when the user has no row.
  lib::Status MarkVerified(const lib::Context& ctx, std::int64_t userID) const;
  lib::Status MarkVerified(lib::pg::Tx& tx, std::int64_t userID) const;
  // Records step as the last accepted one if it is later than the one recorded: true then;
  // false for a replay (same or earlier step) or when the user has no row.
  lib::Result<bool> acceptStep(const lib::Context& ctx, std::int64_t userID,
                               std::int64_t step) const;

  // Replacing the app from the account page: the new secret waits beside the current one, which
  // keeps working until a code from the new one is accepted. A member without a row gets one,
  // unverified, holding the new secret in both places.
  lib::Status setPending(const lib::Context& ctx, std::int64_t userID,
                         std::string_view secret) const;
  struct Pending {
    std::string secret;  // Base32
    std::string stored;  // as the row holds it: names this very secret to promotePending
  };
  // The waiting secret; an error wrapping lib::pg::ErrNoRows when there is none.
  lib::Result<Pending> getPending(const lib::Context& ctx, std::int64_t userID) const;
  // Makes the waiting secret the verified one with step as its last accepted step, if it is
  // still the one read (a later begin may have replaced it): true then.
  lib::Result<bool> promotePending(const lib::Context& ctx, std::int64_t userID,
                                   const Pending& pending, std::int64_t step) const;

  // Deletes the user's secret, verified or pending, inside a transaction the caller runs; how
  // many rows went (0 or 1). Needs no key; the error comes back as the database gave it.
  static lib::Result<std::int64_t> remove(lib::pg::Tx& tx, std::int64_t userID);

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
  std::string key_;
};

using StorePtr = std::shared_ptr<const Store>;
inline StorePtr NewStore(std::shared_ptr<lib::pg::Pool> pool, std::string_view key) {
  return std::make_shared<const Store>(std::move(pool), std::string(key));
}

}  // namespace auth::totp
