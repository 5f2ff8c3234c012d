#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/internal/user/username.hpp"
#include "lib/context/context.hpp"
#include "lib/pg/pg.hpp"
#include "lib/webauthn/relying_party.hpp"

namespace auth::user {

inline const lib::Sentinel ErrNotFound{"user not found"};
inline const lib::Sentinel ErrConflict{"user conflict"};

struct User {
  std::int64_t ID = 0;
  std::string Email;           // normalised
  std::string Username;        // as supplied, case kept
  std::string WebAuthnHandle;  // 32 random bytes
  std::string Status;          // "pending" or "active"
};

// Users, roles and user_roles in PostgreSQL; one statement per operation.
class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // ErrConflict when the e-mail or the lower-cased user name is taken.
  lib::Result<User> Create(const lib::Context& ctx, std::string_view email,
                           std::string_view username) const;
  lib::Result<User> Get(const lib::Context& ctx, std::int64_t id) const;
  lib::Result<User> GetByEmail(const lib::Context& ctx, std::string_view email) const;
  lib::Result<User> GetByHandle(const lib::Context& ctx, std::string_view handle) const;
  lib::Status SetStatus(const lib::Context& ctx, std::int64_t id, std::string_view status) const;
  lib::Status UpdateLastLogin(const lib::Context& ctx, std::int64_t id) const;
  // Sorted by name; nullopt (not an empty list) when the user has none.
  lib::Result<std::optional<std::vector<std::string>>> Roles(const lib::Context& ctx,
                                                             std::int64_t userID) const;
  // A role name that does not exist, or one already held, changes nothing.
  lib::Status AssignRole(const lib::Context& ctx, std::int64_t userID,
                         std::string_view role) const;

  // Passkeys. The list comes in the database's order; a NULL AAGUID and NULL transports read
  // as empty.
  lib::Result<std::vector<lib::webauthn::Credential>> ListCredentials(const lib::Context& ctx,
                                                                      std::int64_t userID) const;
  lib::Status AddCredential(const lib::Context& ctx, std::int64_t userID,
                            const lib::webauthn::Credential& c) const;
  // Writes the sign count and backup state back; a credential of another user changes nothing.
  lib::Status UpdateCredential(const lib::Context& ctx, std::int64_t userID,
                               const lib::webauthn::Credential& c) const;
  lib::Result<std::int64_t> CountCredentials(const lib::Context& ctx, std::int64_t userID) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

using StorePtr = std::shared_ptr<const Store>;
inline StorePtr NewStore(std::shared_ptr<lib::pg::Pool> pool) {
  return std::make_shared<const Store>(std::move(pool));
}

// SQLSTATE 23505 anywhere along the cause chain.
bool isUniqueViolation(const lib::Error& err);

}  // namespace auth::user
