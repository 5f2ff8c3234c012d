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

// No member has the e-mail address (or id) asked for.
extern const lib::Sentinel& ErrUnknownMember;
// createRole: a role of that name exists.
extern const lib::Sentinel& ErrRoleExists;
// suspendMember: an admin tried to suspend their own account ("cannot suspend yourself").
extern const lib::Sentinel& ErrSelfSuspend;
// changeRoles: the change would leave no member holding "admin" ("cannot remove the last admin").
extern const lib::Sentinel& ErrLastAdmin;
// reactivateMember: the account is not suspended.
extern const lib::Sentinel& ErrNotSuspended;
// issueRecovery: the account is suspended, or has not finished registration.
extern const lib::Sentinel& ErrMemberSuspended;
extern const lib::Sentinel& ErrMemberPending;
// endSession: the member has no live session with that handle.
extern const lib::Sentinel& ErrUnknownSession;
// changeRoles, createInvite: a name that is not a role (wrapped: "role \"x\": no such role").
extern const lib::Sentinel& ErrUnknownRole;
// createInvite: the request breaks a rule; the wrapping text says which, in the invite tool's
// words ("invalid username: ...").
extern const lib::Sentinel& ErrInvalidInvite;

// Who the audit trail names as the actor of an operator's command.
inline constexpr std::string_view kOperatorAgent = "site members (operator)";
// The role whose holders may use the admin console.
inline constexpr std::string_view kAdminRole = "admin";

// Who performs an operation, as its audit event records it: an admin in the console (their user
// id, address and browser) or the operator's shell (no id, no address, kOperatorAgent).
struct Actor {
  std::optional<std::int64_t> userID;
  std::string IP;
  std::string UserAgent = std::string(kOperatorAgent);
};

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
  Time CreatedAt;
};

// One page of the member listing: members by id ascending.
struct MemberQuery {
  std::string prefix;  // e-mail or user name starts with it, case-insensitive; empty: everyone
  std::optional<MemberStatus> status;
  std::string role;                   // holders of this role only; empty: any
  std::optional<std::int64_t> after;  // the cursor: ids above it
  int limit = 50;
};
struct MemberPage {
  std::vector<Summary> members;
  std::optional<std::int64_t> next;  // the cursor of the following page; none at the end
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
  std::string handle;  // what endSession names it by, as the account page does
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

// An event of the whole audit trail, as the console lists it.
struct AuditEvent {
  std::int64_t ID = 0;
  std::optional<std::int64_t> UserID;
  std::optional<std::int64_t> actorID;  // the admin who did it; none for the shell or the member
  std::string Type;
  bool OK = false;
  std::string Detail;
  std::string IP;
  std::string UserAgent;
  Time at;
};

// Which events: every filter set must hold. Newest (highest id) first.
struct EventQuery {
  std::optional<std::int64_t> userID;
  std::string type;  // exact; empty: any
  std::optional<bool> ok;
  std::string IP;                     // exact; empty: any
  std::optional<Time> from;           // created at or after
  std::optional<Time> to;             // created before
  std::optional<std::int64_t> after;  // the cursor: ids below it
  int limit = 100;
};
struct EventPage {
  std::vector<AuditEvent> events;
  std::optional<std::int64_t> next;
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

enum class InviteState { Pending, Used, Expired, Revoked };
// "pending", "used", "expired", "revoked".
std::string_view inviteStateText(InviteState s);
std::optional<InviteState> parseInviteState(std::string_view text);

// An invite as the operator's listing shows it.
struct Invite {
  std::int64_t ID = 0;
  InviteState state = InviteState::Pending;  // a revoked invite that was used counts revoked
  std::string Email;
  std::string Username;
  Time CreatedAt;
  Time ExpiresAt;
  std::optional<Time> ConsumedAt;
  std::optional<Time> revokedAt;
  std::vector<std::string> Roles;  // sorted
};

// One page of invites, by id ascending.
struct InviteQuery {
  std::optional<InviteState> state;
  std::optional<std::int64_t> after;
  int limit = 50;
};
struct InvitePage {
  std::vector<Invite> invites;
  std::optional<std::int64_t> next;
};

// A new invite as both doors ask for it; checked as the invite tool checks its flags.
struct InviteRequest {
  std::string email;
  std::string username;
  std::vector<std::string> roles;  // besides player, granted at activation
  std::chrono::system_clock::duration validFor = std::chrono::hours(168);
};
// The invite or recovery link's secret, shown once; the caller makes the link of it.
struct IssuedToken {
  std::string token;
  Time expiresAt;
};
struct IssuedInvite {
  std::string email;     // normalised
  std::string username;  // as given
  std::vector<std::string> roles;
  IssuedToken issued;
};

struct RecoveryRequest {
  std::chrono::system_clock::duration validFor = std::chrono::hours(24);
  bool removePasskeys = false;
  bool removeTOTP = false;
};

// What suspendMember did.
struct Suspension {
  bool changed = false;  // false: it already was suspended
  std::int64_t sessionsRevoked = 0;
};

// Sign-ins (passkey and code) on one UTC day.
struct DayCount {
  Time day;  // its midnight
  std::int64_t signIns = 0;
  std::int64_t failed = 0;
};

// The console's summary of the site.
struct Overview {
  std::int64_t active = 0, pending = 0, suspended = 0;  // members by status
  std::int64_t pendingInvites = 0;
  std::int64_t liveSessions = 0;
  std::int64_t signIns24h = 0, failed24h = 0;
  std::int64_t signIns30d = 0, failed30d = 0;
  std::vector<DayCount> days;  // the last 30 UTC days, oldest first, today last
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

  // The console's listings, a page at a time.
  lib::Result<MemberPage> searchMembers(const lib::Context& ctx, const MemberQuery& q) const;
  lib::Result<EventPage> events(const lib::Context& ctx, const EventQuery& q) const;
  // Every event q selects (its limit and cursor ignored), newest first, read in batches of
  // bounded size and handed to onEvent one by one; stops at onEvent's first failure.
  lib::Status eachEvent(const lib::Context& ctx, const EventQuery& q,
                        const std::function<lib::Status(const AuditEvent&)>& onEvent) const;
  lib::Result<InvitePage> invitesPage(const lib::Context& ctx, const InviteQuery& q) const;
  lib::Result<Overview> overview(const lib::Context& ctx) const;
  // ErrUnknownMember when no account has the id.
  lib::Result<Member> memberByID(const lib::Context& ctx, std::int64_t userID) const;

  // The operations both doors offer. Each writes its audit event (with actor, as the member's
  // event, OK) in the same transaction as its change.
  //
  // Refuses sign-ins first, then revokes every live session: "member_suspended", or
  // "member_signed_out" when it already was suspended and sessions were left. ErrSelfSuspend
  // when the actor is the member.
  lib::Result<Suspension> suspendMember(const lib::Context& ctx, const Actor& actor,
                                        std::int64_t userID) const;
  // The status the account gets back; ErrNotSuspended. "member_reactivated".
  lib::Result<MemberStatus> reactivateMember(const lib::Context& ctx, const Actor& actor,
                                             std::int64_t userID) const;
  // How many live sessions were revoked. "member_signed_out".
  lib::Result<std::int64_t> signOutMember(const lib::Context& ctx, const Actor& actor,
                                          std::int64_t userID) const;
  // ErrUnknownSession. "session_revoked".
  lib::Status endSession(const lib::Context& ctx, const Actor& actor, std::int64_t userID,
                         std::string_view handle) const;
  // ErrMemberSuspended, ErrMemberPending. "recovery_issued" (validity and flags, never the token).
  lib::Result<IssuedToken> issueRecovery(const lib::Context& ctx, const Actor& actor,
                                         std::int64_t userID, const RecoveryRequest& req) const;
  // Grants add and takes away remove, with a "role_granted" / "role_removed" event per name
  // changed, all in one transaction. A name that is not a role fails (ErrUnknownRole, "role
  // \"x\": no such role", the first such name) before anything is written; ErrLastAdmin when
  // "admin" would be left with no holder, counted under the role's lock so that two removals at
  // once cannot both pass.
  lib::Result<RoleChange> changeRoles(const lib::Context& ctx, const Actor& actor,
                                      std::int64_t userID, const std::vector<std::string>& add,
                                      const std::vector<std::string>& remove) const;
  // ErrInvalidInvite (wrapped, the rule broken), ErrUnknownRole. "invite_created".
  lib::Result<IssuedInvite> createInvite(const lib::Context& ctx, const Actor& actor,
                                         const InviteRequest& req) const;
  // Withdraws the invites for the address that can still bring an account to life (unused, or
  // used by an account still pending); how many there were. "invite_revoked" when there were
  // any.
  lib::Result<std::int64_t> revokeInvites(const lib::Context& ctx, const Actor& actor,
                                          std::string_view email) const;

  // Every role by name, with how many members hold it.
  lib::Result<std::vector<Role>> Roles(const lib::Context& ctx) const;
  // ErrRoleExists when the name is taken; the caller has checked it with validateRoleName.
  lib::Status createRole(const lib::Context& ctx, std::string_view name) const;
  // Deletes the role, every member's grant of it and every invite's mention, when nobody holds
  // it or force is set, with a "role_removed" event ("role NAME deleted") for each holder, in one
  // transaction. The holders are counted under the role's lock, so a grant in flight is either
  // counted or finds the role gone.
  lib::Result<RoleRemoval> removeRole(const lib::Context& ctx, const Actor& actor,
                                      std::string_view name, bool force) const;

  // Oldest first; pendingOnly: those neither used nor expired (nor revoked).
  lib::Result<std::vector<Invite>> invites(const lib::Context& ctx, bool pendingOnly) const;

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
