#pragma once

// Recovery links: a random bearer token that lets an existing member enrol one new factor, once,
// before it expires; stored only as its digest, like an invite token. Using it claims the link,
// removes the old factors it names, stores the new factor and, when anything was removed,
// revokes the member's sessions, all in one transaction: the user, totp and session stores'
// steps, as those stores alone write their tables. Any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context/context.hpp"
#include "lib/pg/pg.hpp"

namespace auth::recovery {

inline const lib::Sentinel ErrNotFound{"recovery link not found"};
inline const lib::Sentinel ErrConsumed{"recovery link already used"};
inline const lib::Sentinel ErrExpired{"recovery link expired"};

struct Link {
  std::string Token;  // the stored form
  std::int64_t UserID = 0;
  bool removePasskeys = false;
  bool removeTotp = false;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point ExpiresAt;
  std::optional<std::chrono::system_clock::time_point> ConsumedAt;
  std::string totpSecret;  // sealed; empty until the page offers one
};

// What Validate found: the link (filled also for ErrConsumed and ErrExpired) and the error.
struct Validated {
  Link link;
  std::optional<lib::Error> error;
};

// What using a link changed besides storing the new factor.
struct Redeemed {
  bool removePasskeys = false;
  bool removeTotp = false;
  std::int64_t passkeysRemoved = 0;
  bool totpRemoved = false;
  std::int64_t sessionsRevoked = 0;
};

class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // The new token (never stored as such).
  lib::Result<std::string> Create(const lib::Context& ctx, std::int64_t userID,
                                  std::chrono::system_clock::duration validFor, bool removePasskeys,
                                  bool removeTOTP) const;
  // The same as a step of the transaction that writes the operator's audit event; the error as
  // the database gave it.
  static lib::Result<std::string> create(lib::pg::Tx& tx, std::int64_t userID,
                                         std::chrono::system_clock::time_point created,
                                         std::chrono::system_clock::duration validFor,
                                         bool removePasskeys, bool removeTOTP);
  // Consumed is tested before expired; any read failure is ErrNotFound.
  Validated Validate(const lib::Context& ctx, std::string_view token) const;
  // Keeps a sealed authenticator-app secret with the link until it is used; a later offer
  // replaces it. False when the link is unknown, used or expired.
  lib::Result<bool> offerTotpSecret(const lib::Context& ctx, std::string_view token,
                                    std::string_view sealed) const;
  // The link of the member's whose page offered an authenticator-app secret and that can still
  // be used (the newest, should there be several); nullopt when there is none.
  lib::Result<std::optional<Link>> offered(const lib::Context& ctx, std::int64_t userID) const;
  // Claims the link (stored: its column value, Link::Token) for userID and runs enrol (which stores
  // the new factor) in the same transaction, between removing the old factors and revoking the
  // sessions. ErrConsumed, with nothing changed, when the link is used, expired, unknown or another
  // member's: of two parallel uses only one gets past the claim. An error from enrol rolls
  // everything back.
  lib::Result<Redeemed> redeem(const lib::Context& ctx, std::string_view stored,
                               std::int64_t userID,
                               const std::function<lib::Status(lib::pg::Tx&)>& enrol) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

using StorePtr = std::shared_ptr<const Store>;
inline StorePtr NewStore(std::shared_ptr<lib::pg::Pool> pool) {
  return std::make_shared<const Store>(std::move(pool));
}

}  // namespace auth::recovery
