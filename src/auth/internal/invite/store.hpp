#pragma once

// Invites: a random bearer token bound to an e-mail address and a user name, stored only as
// its SHA-256 digest.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.hpp"
#include "lib/pg/pg.hpp"

namespace auth::invite {

inline const lib::Sentinel ErrNotFound{"invite not found"};
inline const lib::Sentinel ErrConsumed{"invite already consumed"};
inline const lib::Sentinel ErrExpired{"invite expired"};

struct Invite {
  std::string Token;  // the column's value (the stored form)
  std::string Email;
  std::string Username;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point ExpiresAt;
  std::optional<std::chrono::system_clock::time_point> ConsumedAt;
};

// An invite as the operator's listing shows it.
struct Listed {
  Invite invite;
  std::optional<std::chrono::system_clock::time_point> RevokedAt;
};

// What Validate found: the invite (filled also for ErrConsumed and ErrExpired) and the error.
struct Validated {
  Invite invite;
  std::optional<lib::Error> error;
};

class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // Consumed is tested before expired; any read failure is ErrNotFound.
  Validated Validate(const lib::Context& ctx, std::string_view token) const;
  // Marks the invite consumed once; later calls and unknown tokens change nothing.
  lib::Status Consume(const lib::Context& ctx, std::string_view token) const;
  // Oldest first; pendingOnly: those neither consumed nor expired (nor revoked).
  lib::Result<std::vector<Listed>> List(const lib::Context& ctx, bool pendingOnly) const;
  // Withdraws the pending invites for the address (compared trimmed and lower-cased): each is
  // marked revoked and expires now, so Validate reports it as ErrExpired. How many there were.
  lib::Result<std::int64_t> Revoke(const lib::Context& ctx, std::string_view email) const;
  // The new token (never stored as such).
  lib::Result<std::string> Create(const lib::Context& ctx, std::string_view email,
                                  std::string_view username,
                                  std::chrono::system_clock::duration validFor) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

using StorePtr = std::shared_ptr<const Store>;
inline StorePtr NewStore(std::shared_ptr<lib::pg::Pool> pool) {
  return std::make_shared<const Store>(std::move(pool));
}

// "sha256:" + hex digest of the token.
std::string storedForm(std::string_view token);
// Exactly 64 lower-case hexadecimal characters.
bool wellFormedToken(std::string_view token);

}  // namespace auth::invite
