#pragma once

// Invites: a random bearer token bound to an e-mail address, a user name and the roles the
// account gets when it becomes active, stored only as its SHA-256 digest.

#include <chrono>
#include <functional>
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
inline const lib::Sentinel ErrRevoked{"invite revoked"};
inline const lib::Sentinel ErrUnknownRole{"no such role"};

struct Invite {
  std::string Token;  // the column's value (the stored form)
  std::string Email;
  std::string Username;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point ExpiresAt;
  std::optional<std::chrono::system_clock::time_point> ConsumedAt;
};

// Where an invite stands: revoked (whether used or not), used, expired, else pending.
enum class State { Pending, Used, Expired, Revoked };

// An invite as the operator's listing shows it.
struct Listed {
  std::int64_t ID = 0;
  State state = State::Pending;
  Invite invite;
  std::optional<std::chrono::system_clock::time_point> revokedAt;
  std::vector<std::string> Roles;  // sorted
};

// The invite an enrolment runs under, as Enrol holds it.
struct Held {
  std::string Token;               // the column's value
  std::vector<std::string> Roles;  // sorted; a role removed since the invite was written is gone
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
  // Marks the invite consumed once; later calls, unknown tokens and revoked invites change
  // nothing.
  lib::Status Consume(const lib::Context& ctx, std::string_view token) const;
  // Stores a pending account's new factor with enrol under the invite its enrolment began with
  // (stored: the invite's column value; empty for an enrolment begun before that was kept: then
  // the newest invite for email), then marks that invite consumed, in one transaction that holds
  // the invite's row; enrol learns the invite's roles there. ErrRevoked, with nothing stored,
  // when the operator revoked it or it is gone; a revocation that comes later waits for the
  // commit. An error from enrol rolls everything back.
  lib::Status enrol(const lib::Context& ctx, std::string_view stored, std::string_view email,
                    const std::function<lib::Status(lib::pg::Tx&, const Held&)>& enrol) const;
  // Oldest first; pendingOnly: those neither consumed nor expired (nor revoked).
  lib::Result<std::vector<Listed>> list(const lib::Context& ctx, bool pendingOnly) const;
  // At most limit invites in the state (none: any) with ids above after, by id ascending: a
  // page of the console's listing, which invites written meanwhile never shift.
  lib::Result<std::vector<Listed>> page(const lib::Context& ctx, std::optional<State> state,
                                        std::optional<std::int64_t> after, int limit) const;
  // Invites that can still be used.
  lib::Result<std::int64_t> countPending(const lib::Context& ctx) const;
  // Withdraws the invites for the address (compared trimmed and lower-cased) that can still
  // bring an account to life: those not used and not expired, and those used by an enrolment
  // whose account is still pending. Each is marked revoked and expires now, so Validate reports
  // it as ErrExpired and no enrolment finishes under it. How many there were.
  lib::Result<std::int64_t> Revoke(const lib::Context& ctx, std::string_view email) const;
  // The new token (never stored as such). The invite and its roles are written in one
  // transaction, and a name in roles that is not a role fails it with ErrUnknownRole
  // ("role \"x\": no such role", the first such name) before anything is written.
  lib::Result<std::string> Create(const lib::Context& ctx, std::string_view email,
                                  std::string_view username,
                                  std::chrono::system_clock::duration validFor,
                                  const std::vector<std::string>& roles = {}) const;

  // Steps of the operator's operations, inside the transaction that writes their audit event:
  // Create's and Revoke's writes. create's errors but ErrUnknownRole come back as the database
  // gave them, for the caller to name the step; revoke's are named as Revoke names them.
  static lib::Result<std::string> create(lib::pg::Tx& tx, std::string_view email,
                                         std::string_view username,
                                         std::chrono::system_clock::time_point created,
                                         std::chrono::system_clock::duration validFor,
                                         const std::vector<std::string>& roles);
  static lib::Result<std::int64_t> revoke(lib::pg::Tx& tx, std::string_view email);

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
