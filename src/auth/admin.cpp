// The operator's door into the auth side: the stores' operator calls, their records copied into
// the door's own. Blocking; for command-line tools.
#include "auth/admin.hpp"

#include "auth/internal/aaguid/aaguid.hpp"
#include "auth/internal/audit/audit.hpp"
#include "auth/internal/audit/store.hpp"
#include "auth/internal/invite/store.hpp"
#include "auth/internal/migrate/migrate.hpp"
#include "auth/internal/recovery/store.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/user/store.hpp"
#include "auth/internal/user/username.hpp"

namespace auth::admin {

constinit const lib::Sentinel& ErrUnknownMember = user::ErrNotFound;
constinit const lib::Sentinel& ErrRoleExists = user::ErrRoleExists;

namespace {

Summary publicSummary(const user::Summary& s) {
  return Summary{.ID = s.ID,
                 .Email = s.Email,
                 .Username = s.Username,
                 .Status = s.Status,
                 .passkeys = s.passkeys,
                 .authenticatorApp = s.authenticatorApp,
                 .lastLoginAt = s.lastLoginAt,
                 .Roles = s.Roles};
}

RoleChange roleChangeOf(const user::RoleChange& c) {
  return RoleChange{.granted = c.granted,
                    .alreadyHeld = c.alreadyHeld,
                    .removed = c.removed,
                    .notHeld = c.notHeld,
                    .held = c.held};
}

RoleRemoval roleRemovalOf(const user::RoleRemoval& r) {
  return RoleRemoval{.holders = r.holders, .removed = r.removed};
}

audit::Event auditEventOf(const OperatorEvent& e) {
  return audit::Event{.UserID = e.UserID,
                      .Type = e.Type,
                      .OK = true,
                      .Detail = e.Detail,
                      .IP = "",
                      .UserAgent = std::string(kOperatorAgent)};
}

// Writes events inside tx, in order; the first failure undoes the transaction.
lib::Status writeAll(lib::pg::Tx& tx, const std::vector<OperatorEvent>& events) {
  for (const auto& e : events) {
    if (auto st = audit::write(tx, auditEventOf(e)); !st) return st;
  }
  return {};
}

std::vector<Migration> publicSet(std::vector<migrate::Migration> set) {
  std::vector<Migration> out;
  out.reserve(set.size());
  for (auto& m : set)
    out.push_back({.name = std::move(m.name), .sql = std::move(m.sql)});
  return out;
}

std::vector<migrate::Migration> internalSet(const std::vector<Migration>& set) {
  std::vector<migrate::Migration> out;
  out.reserve(set.size());
  for (const auto& m : set)
    out.push_back({.name = m.name, .sql = m.sql});
  return out;
}

}  // namespace

std::string NormalizeEmail(std::string_view email) {
  return user::NormalizeEmail(email);
}

lib::Status validateRoleName(std::string_view name) {
  return user::validateRoleName(name);
}

std::vector<Migration> embeddedMigrations() {
  return publicSet(migrate::embedded());
}

lib::Result<std::vector<Migration>> migrationsFromDir(const std::string& dir) {
  auto set = migrate::fromDir(dir);
  if (!set) return lib::fail(set.error());
  return publicSet(std::move(*set));
}

lib::Result<std::vector<Summary>> Operator::members(const lib::Context& ctx,
                                                    std::optional<MemberStatus> status) const {
  auto listed = user::Store(pool_).list(ctx, status);
  if (!listed) return lib::fail(listed.error());
  std::vector<Summary> out;
  out.reserve(listed->size());
  for (const auto& s : *listed)
    out.push_back(publicSummary(s));
  return out;
}

lib::Result<Member> Operator::memberByEmail(const lib::Context& ctx, std::string_view email) const {
  auto u = user::Store(pool_).GetByEmail(ctx, email);
  if (!u) return lib::fail(u.error());
  return Member{.ID = u->ID, .Email = u->Email, .Username = u->Username, .Status = u->Status};
}

lib::Result<Summary> Operator::summaryOf(const lib::Context& ctx, std::int64_t userID) const {
  auto s = user::Store(pool_).summaryOf(ctx, userID);
  if (!s) return lib::fail(s.error());
  return publicSummary(*s);
}

lib::Result<std::vector<Passkey>> Operator::passkeys(const lib::Context& ctx,
                                                     std::int64_t userID) const {
  auto listed = user::Store(pool_).listPasskeys(ctx, userID);
  if (!listed) return lib::fail(listed.error());
  std::vector<Passkey> out;
  out.reserve(listed->size());
  for (const auto& p : *listed) {
    out.push_back({.ID = p.ID,
                   .AAGUID = p.AAGUID,
                   .authenticator = std::string(aaguid::name(p.AAGUID)),
                   .CreatedAt = p.CreatedAt,
                   .lastUsedAt = p.lastUsedAt});
  }
  return out;
}

lib::Result<std::vector<Session>> Operator::liveSessions(const lib::Context& ctx,
                                                         std::int64_t userID) const {
  auto live = session::Store(pool_).listLive(ctx, userID);
  if (!live) return lib::fail(live.error());
  std::vector<Session> out;
  out.reserve(live->size());
  for (const auto& s : *live) {
    out.push_back({.idPrefix = s.ID.substr(0, 8),
                   .CreatedAt = s.CreatedAt,
                   .ExpiresAt = s.ExpiresAt,
                   .IP = s.IP,
                   .UserAgent = s.UserAgent});
  }
  return out;
}

lib::Result<std::vector<Event>> Operator::recentEvents(const lib::Context& ctx, std::int64_t userID,
                                                       int limit) const {
  auto recent = audit::Store(pool_).recent(ctx, userID, limit);
  if (!recent) return lib::fail(recent.error());
  std::vector<Event> out;
  out.reserve(recent->size());
  for (const auto& r : *recent) {
    out.push_back({.at = r.at,
                   .Type = r.event.Type,
                   .OK = r.event.OK,
                   .Detail = r.event.Detail,
                   .IP = r.event.IP,
                   .UserAgent = r.event.UserAgent});
  }
  return out;
}

lib::Result<bool> Operator::suspend(const lib::Context& ctx, std::int64_t userID) const {
  return user::Store(pool_).suspend(ctx, userID);
}

lib::Result<std::optional<MemberStatus>> Operator::reactivate(const lib::Context& ctx,
                                                              std::int64_t userID) const {
  return user::Store(pool_).reactivate(ctx, userID);
}

lib::Result<std::int64_t> Operator::revokeSessions(const lib::Context& ctx,
                                                   std::int64_t userID) const {
  return session::Store(pool_).revokeLiveByUser(ctx, userID);
}

lib::Result<std::string> Operator::issueRecovery(const lib::Context& ctx, std::int64_t userID,
                                                 std::chrono::system_clock::duration validFor,
                                                 bool removePasskeys, bool removeTOTP) const {
  return recovery::Store(pool_).Create(ctx, userID, validFor, removePasskeys, removeTOTP);
}

lib::Status Operator::Record(const lib::Context& ctx, const OperatorEvent& e) const {
  return audit::write(ctx, *pool_, auditEventOf(e));
}

lib::Result<std::vector<Role>> Operator::Roles(const lib::Context& ctx) const {
  auto roles = user::Store(pool_).listRoles(ctx);
  if (!roles) return lib::fail(roles.error());
  std::vector<Role> out;
  out.reserve(roles->size());
  for (const auto& r : *roles)
    out.push_back({.Name = r.Name, .members = r.members});
  return out;
}

lib::Status Operator::createRole(const lib::Context& ctx, std::string_view name) const {
  return user::Store(pool_).createRole(ctx, name);
}

lib::Result<RoleChange> Operator::changeRoles(
    const lib::Context& ctx, std::int64_t userID, const std::vector<std::string>& add,
    const std::vector<std::string>& remove,
    const std::function<std::vector<OperatorEvent>(const RoleChange&)>& record) const {
  auto change = user::Store(pool_).changeRoles(ctx, userID, add, remove,
                                               [&](lib::pg::Tx& tx, const user::RoleChange& c) {
                                                 return writeAll(tx, record(roleChangeOf(c)));
                                               });
  if (!change) return lib::fail(change.error());
  return roleChangeOf(*change);
}

lib::Result<RoleRemoval> Operator::removeRole(
    const lib::Context& ctx, std::string_view name, bool force,
    const std::function<std::vector<OperatorEvent>(const RoleRemoval&)>& record) const {
  auto removal = user::Store(pool_).removeRole(ctx, name, force,
                                               [&](lib::pg::Tx& tx, const user::RoleRemoval& r) {
                                                 return writeAll(tx, record(roleRemovalOf(r)));
                                               });
  if (!removal) return lib::fail(removal.error());
  return roleRemovalOf(*removal);
}

lib::Result<std::vector<Invite>> Operator::invites(const lib::Context& ctx,
                                                   bool pendingOnly) const {
  auto listed = invite::Store(pool_).list(ctx, pendingOnly);
  if (!listed) return lib::fail(listed.error());
  std::vector<Invite> out;
  out.reserve(listed->size());
  for (const auto& l : *listed) {
    out.push_back({.Email = l.invite.Email,
                   .Username = l.invite.Username,
                   .CreatedAt = l.invite.CreatedAt,
                   .ExpiresAt = l.invite.ExpiresAt,
                   .ConsumedAt = l.invite.ConsumedAt,
                   .revokedAt = l.revokedAt,
                   .Roles = l.Roles});
  }
  return out;
}

lib::Result<std::int64_t> Operator::revokeInvites(const lib::Context& ctx,
                                                  std::string_view email) const {
  return invite::Store(pool_).Revoke(ctx, email);
}

lib::Result<std::int64_t> Operator::pruneEvents(const lib::Context& ctx, Time before,
                                                std::int64_t batch) const {
  return audit::Store(pool_).pruneBatch(ctx, before, batch);
}

lib::Result<MigrationState> Operator::migrations(const lib::Context& ctx,
                                                 const std::vector<Migration>& set) const {
  auto st = migrate::inspect(ctx, *pool_, internalSet(set));
  if (!st) return lib::fail(st.error());
  MigrationState out{.pending = std::move(st->pending), .unknown = std::move(st->unknown)};
  out.applied.reserve(st->applied.size());
  for (auto& a : st->applied)
    out.applied.push_back({.name = std::move(a.name), .at = a.at});
  return out;
}

lib::Result<std::vector<std::string>> Operator::migrate(
    const lib::Context& ctx, const std::vector<Migration>& set,
    const std::function<void(const std::string&)>& onApplied) const {
  return auth::migrate::apply(ctx, *pool_, internalSet(set), onApplied);
}

}  // namespace auth::admin
