#pragma once

// The operator's door into the auth side: members, their roles, passkeys and sessions, invites,
// recovery links, the audit trail and the schema's migrations, for the site's admin commands.
// Every call waits for the database under its ctx: for command-line tools, never for a
// request's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/member_status.hpp"
#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"
#include "lib/pg/pg.hpp"

namespace auth::admin {

using Time = std::chrono::system_clock::time_point;

// No member has the e-mail address asked for.
extern const lib::Sentinel& ErrUnknownMember;
// createRole: a role of that name exists.
extern const lib::Sentinel& ErrRoleExists;

// Who the audit trail names as the actor of an operator's command.
inline constexpr std::string_view kOperatorAgent = "site members (operator)";

// A member's account.
struct Member {
  std::int64_t ID = 0;
  std::string Email;     // normalised
  std::string Username;  // as supplied, case kept
  MemberStatus Status = MemberStatus::Pending;
};

// One member as the operator's listing shows it.
struct Summary {
  std::int64_t ID = 0;
  std::string Email;
  std::string Username;
  MemberStatus Status = MemberStatus::Pending;
  std::int64_t passkeys = 0;
  bool authenticatorApp = false;  // a verified one-time-code secret
  std::optional<Time> lastLoginAt;
  std::vector<std::string> Roles;  // sorted
};

struct Passkey {
  std::string ID;             // the raw credential id
  std::string AAGUID;         // 16 bytes naming the authenticator model; empty when none
  std::string authenticator;  // the model's name; empty when unknown
  Time CreatedAt;
  std::optional<Time> lastUsedAt;
};

// A live session, as far as the operator sees it: never its id, only the id's first 8
// characters, which name it in a listing.
struct Session {
  std::string idPrefix;
  Time CreatedAt;
  Time ExpiresAt;
  std::string IP;
  std::string UserAgent;
};

// An event of a member's audit trail.
struct Event {
  Time at;
  std::string Type;
  bool OK = false;
  std::string Detail;
  std::string IP;
  std::string UserAgent;
};

// An event an operator's command writes to a member's audit trail: no address, kOperatorAgent
// as the browser, OK.
struct OperatorEvent {
  std::int64_t UserID = 0;
  std::string Type;
  std::string Detail;
};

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

// An invite as the operator's listing shows it.
struct Invite {
  std::string Email;
  std::string Username;
  Time CreatedAt;
  Time ExpiresAt;
  std::optional<Time> ConsumedAt;
  std::optional<Time> revokedAt;
  std::vector<std::string> Roles;  // sorted
};

struct Migration {
  std::string name;  // the file name, e.g. "001_users.sql"; also its record in schema_migrations
  std::string sql;
};

struct AppliedMigration {
  std::string name;
  Time at;
};

struct MigrationState {
  std::vector<AppliedMigration> applied;  // recorded, in name order
  std::vector<std::string> pending;       // in the set, not recorded, in name order
  std::vector<std::string> unknown;       // recorded, not in the set: a newer build ran
};

// Unicode white space trimmed, then Unicode lower-cased: an e-mail address as accounts and
// invites keep it.
std::string NormalizeEmail(std::string_view email);
// A role name: 1-32 characters of a-z, 0-9 and -, starting with a letter. The error says which
// rule the name breaks.
lib::Status validateRoleName(std::string_view name);

// db/migrations as it was at build time, in file-name (byte) order.
std::vector<Migration> embeddedMigrations();
// The *.sql files of dir in file-name (byte) order: another set, for trials.
lib::Result<std::vector<Migration>> migrationsFromDir(const std::string& dir);

// The operator's commands on one database. Each call is one step of its own; the errors are the
// stores' own.
class Operator {
 public:
  explicit Operator(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // Every member in id order, or those with the given status.
  lib::Result<std::vector<Summary>> members(const lib::Context& ctx,
                                            std::optional<MemberStatus> status) const;
  // ErrUnknownMember when nobody has the address (compared normalised).
  lib::Result<Member> memberByEmail(const lib::Context& ctx, std::string_view email) const;
  lib::Result<Summary> summaryOf(const lib::Context& ctx, std::int64_t userID) const;
  // Oldest first.
  lib::Result<std::vector<Passkey>> passkeys(const lib::Context& ctx, std::int64_t userID) const;
  // Newest first.
  lib::Result<std::vector<Session>> liveSessions(const lib::Context& ctx,
                                                 std::int64_t userID) const;
  // The member's latest events, newest first.
  lib::Result<std::vector<Event>> recentEvents(const lib::Context& ctx, std::int64_t userID,
                                               int limit) const;

  // Marks the account suspended, remembering its status; false when it already was.
  lib::Result<bool> suspend(const lib::Context& ctx, std::int64_t userID) const;
  // Gives a suspended account back the status it had; nullopt when it was not suspended.
  lib::Result<std::optional<MemberStatus>> reactivate(const lib::Context& ctx,
                                                      std::int64_t userID) const;
  // Revokes the member's live sessions; how many there were.
  lib::Result<std::int64_t> revokeSessions(const lib::Context& ctx, std::int64_t userID) const;
  // A one-time link's token with which the member enrols one new factor before validFor has
  // passed; removePasskeys / removeTOTP delete the old ones when it is used.
  lib::Result<std::string> issueRecovery(const lib::Context& ctx, std::int64_t userID,
                                         std::chrono::system_clock::duration validFor,
                                         bool removePasskeys, bool removeTOTP) const;
  // Writes e to the member's audit trail; the failure is reported ("insert audit event: ").
  lib::Status Record(const lib::Context& ctx, const OperatorEvent& e) const;

  // Every role by name, with how many members hold it.
  lib::Result<std::vector<Role>> Roles(const lib::Context& ctx) const;
  // ErrRoleExists when the name is taken; the caller has checked it with validateRoleName.
  lib::Status createRole(const lib::Context& ctx, std::string_view name) const;
  // Grants add and takes away remove, and writes the events record names for what was done, all
  // in one transaction: a change never stands without its record. A name that is not a role
  // fails ("role \"x\": no such role", the first such name) before anything is written.
  lib::Result<RoleChange> changeRoles(
      const lib::Context& ctx, std::int64_t userID, const std::vector<std::string>& add,
      const std::vector<std::string>& remove,
      const std::function<std::vector<OperatorEvent>(const RoleChange&)>& record) const;
  // Deletes the role, every member's grant of it and every invite's mention, when nobody holds
  // it or force is set, with the events record names, in one transaction. The holders are
  // counted under the role's lock, so a grant in flight is either counted or finds the role gone.
  lib::Result<RoleRemoval> removeRole(
      const lib::Context& ctx, std::string_view name, bool force,
      const std::function<std::vector<OperatorEvent>(const RoleRemoval&)>& record) const;

  // Oldest first; pendingOnly: those neither used nor expired (nor revoked).
  lib::Result<std::vector<Invite>> invites(const lib::Context& ctx, bool pendingOnly) const;
  // Withdraws the invites for the address that can still bring an account to life (unused, or
  // used by an account still pending); how many there were.
  lib::Result<std::int64_t> revokeInvites(const lib::Context& ctx, std::string_view email) const;

  // Deletes at most batch audit events written before before, oldest first, in one short
  // statement; how many went. Callers repeat it until it returns less than batch.
  lib::Result<std::int64_t> pruneEvents(const lib::Context& ctx, Time before,
                                        std::int64_t batch) const;

  // Which migrations of set the database has recorded; one never migrated has all pending.
  lib::Result<MigrationState> migrations(const lib::Context& ctx,
                                         const std::vector<Migration>& set) const;
  // Applies what the database has not recorded, in name order, each in a transaction of its own
  // under an advisory lock; stops at the first failure ("apply NAME: cause"). The names applied;
  // onApplied hears each right after its commit.
  lib::Result<std::vector<std::string>> migrate(
      const lib::Context& ctx, const std::vector<Migration>& set,
      const std::function<void(const std::string&)>& onApplied) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

}  // namespace auth::admin
