#pragma once

// Members in PostgreSQL: users, roles, user_roles and webauthn_credentials, each written by this
// store alone. Passkeys belong here, not with the account page: most of their writes (each
// enrolment's insert, every sign-in's count) were here already. The account and recovery stores
// remove passkeys through the Tx& steps below, inside their own transactions. Blocks on
// PostgreSQL, but for getAsync; any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/internal/user/username.hpp"
#include "auth/member_status.hpp"
#include "lib/context/context.hpp"
#include "lib/pg/pg.hpp"
#include "lib/webauthn/relying_party.hpp"

namespace auth::user {

inline const lib::Sentinel ErrNotFound{"user not found"};
inline const lib::Sentinel ErrConflict{"user conflict"};
inline const lib::Sentinel ErrRoleExists{"role exists"};
inline const lib::Sentinel ErrUnknownRole{"no such role"};
inline const lib::Sentinel ErrLastHolder{"the role would be left with no holder"};

struct User {
  std::int64_t ID = 0;
  std::string Email;           // normalised
  std::string Username;        // as supplied, case kept
  std::string WebAuthnHandle;  // 32 random bytes
  MemberStatus Status = MemberStatus::Pending;
  // Sorted; read only by getAsync, the lookup of the pages that decide by role what a member
  // may open.
  std::vector<std::string> Roles;
};

// One member as the operator's listing shows it.
struct Summary {
  std::int64_t ID = 0;
  std::string Email;
  std::string Username;
  MemberStatus Status = MemberStatus::Pending;
  std::int64_t passkeys = 0;
  bool authenticatorApp = false;  // a verified one-time-code secret
  std::optional<std::chrono::system_clock::time_point> lastLoginAt;
  std::vector<std::string> Roles;  // sorted
  std::chrono::system_clock::time_point CreatedAt;
};

// Which members a page of the console's listing shows, by id ascending.
struct Search {
  std::string prefix;  // e-mail or user name starts with it, case-insensitive; empty: anyone
  std::optional<MemberStatus> status;
  std::string role;                   // holders of it only; empty: any
  std::optional<std::int64_t> after;  // ids above it
  int limit = 50;
};

// How many accounts have each status.
struct StatusCounts {
  std::int64_t active = 0, pending = 0, suspended = 0;
};

// One role as the operator's listing shows it.
struct Role {
  std::string Name;
  std::int64_t members = 0;  // how many hold it, whatever their status
};

// What changeRoles did to one member's roles; every list sorted.
struct RoleChange {
  std::vector<std::string> granted;
  std::vector<std::string> alreadyHeld;  // asked to grant, held already
  std::vector<std::string> removed;
  std::vector<std::string> notHeld;  // asked to remove, not held
  std::vector<std::string> held;     // all the member holds afterwards
};

// What removeRole found and did.
struct RoleRemoval {
  std::vector<std::int64_t> holders;  // the members who held the role, by id
  bool removed = false;               // false: held and not forced, so nothing changed
};

// One passkey as the operator sees it.
struct Passkey {
  std::string ID;      // the raw credential id
  std::string AAGUID;  // 16 bytes naming the authenticator model; empty when none was reported
  std::chrono::system_clock::time_point CreatedAt;
  std::optional<std::chrono::system_clock::time_point> lastUsedAt;
};

// One passkey as its member's account page shows it.
struct MemberPasskey {
  std::string ID;      // the raw credential id
  std::string Name;    // empty: none given
  std::string AAGUID;  // 16 bytes, or empty
  bool backupEligible = false;
  bool backupState = false;
  std::vector<std::string> transports;
  std::chrono::system_clock::time_point CreatedAt;
  std::optional<std::chrono::system_clock::time_point> lastUsedAt;
};

// One statement per operation, but for changeRoles and removeRole, which run a transaction
// each.
class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // ErrConflict when the e-mail or the lower-cased user name is taken.
  lib::Result<User> Create(const lib::Context& ctx, std::string_view email,
                           std::string_view username) const;
  lib::Result<User> Get(const lib::Context& ctx, std::int64_t id) const;
  // Get without waiting, with the member's roles: then gets the answer where
  // lib::pg::Pool::lookupRowAsync says.
  void getAsync(const lib::Context& ctx, std::int64_t id,
                std::move_only_function<void(lib::Result<User>)> then) const;
  lib::Result<User> GetByEmail(const lib::Context& ctx, std::string_view email) const;
  lib::Result<User> GetByHandle(const lib::Context& ctx, std::string_view handle) const;
  // A suspended account keeps its status: only Reactivate ends a suspension, so an enrolment
  // finishing after the operator suspended the account cannot undo it.
  lib::Status SetStatus(const lib::Context& ctx, std::int64_t id, MemberStatus status) const;
  // Inside an enrolment's transaction: the factors the account now holds (passkeys and a
  // verified authenticator app) and, when they reach threshold, the account made active (a
  // suspended one stays suspended) and given the roles named in grant, those that exist. The
  // count.
  lib::Result<std::int64_t> activateIfReady(lib::pg::Tx& tx, std::int64_t id,
                                            std::int64_t threshold,
                                            const std::vector<std::string>& grant) const;
  lib::Status UpdateLastLogin(const lib::Context& ctx, std::int64_t id) const;
  // Sorted by name; nullopt (not an empty list) when the user has none.
  lib::Result<std::optional<std::vector<std::string>>> Roles(const lib::Context& ctx,
                                                             std::int64_t userID) const;
  // A role name that does not exist, or one already held, changes nothing.
  lib::Status AssignRole(const lib::Context& ctx, std::int64_t userID, std::string_view role) const;

  // The operator's roles. listRoles: every role by name, with how many members hold it.
  lib::Result<std::vector<Role>> listRoles(const lib::Context& ctx) const;
  // ErrRoleExists when the name is taken; the caller has checked it with validateRoleName.
  lib::Status createRole(const lib::Context& ctx, std::string_view name) const;
  // Grants add and takes away remove in one transaction, after which also runs in it (an error
  // from also undoes everything). A name that is not a role fails with ErrUnknownRole before
  // anything is written ("role \"x\": no such role", the first such name). Taking away kept
  // (when not empty) from its last holder fails with ErrLastHolder, nothing written: removals
  // of kept wait for each other, so two that would each leave one holder cannot both pass.
  lib::Result<RoleChange> changeRoles(
      const lib::Context& ctx, std::int64_t userID, const std::vector<std::string>& add,
      const std::vector<std::string>& remove, std::string_view kept,
      const std::function<lib::Status(lib::pg::Tx&, const RoleChange&)>& also) const;
  // Deletes the role, and with it every member's grant of it and every invite's mention, when
  // nobody holds it or force is set; then also runs in the same transaction. The holders are
  // counted under the role's lock, so a grant in flight is either counted or finds the role
  // gone. ErrUnknownRole when there is no such role.
  lib::Result<RoleRemoval> removeRole(
      const lib::Context& ctx, std::string_view name, bool force,
      const std::function<lib::Status(lib::pg::Tx&, const RoleRemoval&)>& also) const;

  // The operator's view. List: every member in id order, or those with the given status.
  lib::Result<std::vector<Summary>> list(const lib::Context& ctx,
                                         std::optional<MemberStatus> status) const;
  // ErrNotFound for an unknown id.
  lib::Result<Summary> summaryOf(const lib::Context& ctx, std::int64_t id) const;
  // One page of the console's listing, at most s.limit members.
  lib::Result<std::vector<Summary>> search(const lib::Context& ctx, const Search& s) const;
  lib::Result<StatusCounts> countByStatus(const lib::Context& ctx) const;
  // Marks the account suspended, remembering its status; false when it already was.
  lib::Result<bool> suspend(const lib::Context& ctx, std::int64_t id) const;
  // Gives a suspended account back the status it had; nullopt when it was not suspended.
  lib::Result<std::optional<MemberStatus>> reactivate(const lib::Context& ctx,
                                                      std::int64_t id) const;
  // Oldest first.
  lib::Result<std::vector<Passkey>> listPasskeys(const lib::Context& ctx,
                                                 std::int64_t userID) const;

  // Passkeys. The list comes in the database's order; a NULL AAGUID and NULL transports read
  // as empty.
  lib::Result<std::vector<lib::webauthn::Credential>> ListCredentials(const lib::Context& ctx,
                                                                      std::int64_t userID) const;
  lib::Status AddCredential(const lib::Context& ctx, std::int64_t userID,
                            const lib::webauthn::Credential& c) const;
  // The same inside a transaction the caller runs.
  lib::Status AddCredential(lib::pg::Tx& tx, std::int64_t userID,
                            const lib::webauthn::Credential& c) const;
  // Writes the sign count and backup state back; a credential of another user changes nothing.
  lib::Status UpdateCredential(const lib::Context& ctx, std::int64_t userID,
                               const lib::webauthn::Credential& c) const;
  lib::Result<std::int64_t> CountCredentials(const lib::Context& ctx, std::int64_t userID) const;
  // The account holding the passkey with this raw credential id; ErrNotFound when none does.
  lib::Result<std::int64_t> credentialOwner(const lib::Context& ctx,
                                            std::string_view credentialID) const;

  // A member's own passkeys, every read and write naming the member, so another member's
  // passkey answers as a missing one does. memberPasskeys: oldest first. renamePasskey: the
  // renamed passkey, nullopt when the member has none with this raw id.
  lib::Result<std::vector<MemberPasskey>> memberPasskeys(const lib::Context& ctx,
                                                         std::int64_t userID) const;
  lib::Result<std::optional<MemberPasskey>> renamePasskey(const lib::Context& ctx,
                                                          std::int64_t userID, std::string_view id,
                                                          std::string_view name) const;

  // Steps of a transaction another store runs (removing a sign-in method, using a recovery
  // link): they need nothing but the transaction, and their errors come back as the database
  // gave them, for the caller to name the step. How many passkeys went: the member's one with
  // this raw id, or all of them.
  static lib::Result<std::int64_t> removeCredential(lib::pg::Tx& tx, std::int64_t userID,
                                                    std::string_view credentialID);
  static lib::Result<std::int64_t> removeCredentials(lib::pg::Tx& tx, std::int64_t userID);

  // Steps of the operator's operations, which write their audit event in the same transaction.
  // heldStatus: the member's status, the row held (FOR SHARE) until the commit, so it cannot
  // change under the caller; ErrNotFound. suspend and reactivate as the calls above.
  static lib::Result<MemberStatus> heldStatus(lib::pg::Tx& tx, std::int64_t id);
  static lib::Result<bool> suspend(lib::pg::Tx& tx, std::int64_t id);
  static lib::Result<std::optional<MemberStatus>> reactivate(lib::pg::Tx& tx, std::int64_t id);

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
