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
static_assert(kStatusSuspended == user::kStatusSuspended);

namespace {

Summary summaryOf(const user::Summary& s) {
  return Summary{.ID = s.ID,
                 .Email = s.Email,
                 .Username = s.Username,
                 .Status = s.Status,
                 .Passkeys = s.Passkeys,
                 .AuthenticatorApp = s.AuthenticatorApp,
                 .LastLoginAt = s.LastLoginAt,
                 .Roles = s.Roles};
}

RoleChange roleChangeOf(const user::RoleChange& c) {
  return RoleChange{.Granted = c.Granted,
                    .AlreadyHeld = c.AlreadyHeld,
                    .Removed = c.Removed,
                    .NotHeld = c.NotHeld,
                    .Held = c.Held};
}

RoleRemoval roleRemovalOf(const user::RoleRemoval& r) {
  return RoleRemoval{.Holders = r.Holders, .Removed = r.Removed};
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
    if (auto st = audit::Write(tx, auditEventOf(e)); !st) return st;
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

lib::Status ValidateRoleName(std::string_view name) {
  return user::ValidateRoleName(name);
}

std::vector<Migration> EmbeddedMigrations() {
  return publicSet(migrate::Embedded());
}

lib::Result<std::vector<Migration>> MigrationsFromDir(const std::string& dir) {
  auto set = migrate::FromDir(dir);
  if (!set) return lib::fail(set.error());
  return publicSet(std::move(*set));
}

lib::Result<std::vector<Summary>> Operator::Members(const lib::Context& ctx,
                                                    std::string_view status) const {
  auto listed = user::Store(pool_).List(ctx, status);
  if (!listed) return lib::fail(listed.error());
  std::vector<Summary> out;
  out.reserve(listed->size());
  for (const auto& s : *listed)
    out.push_back(summaryOf(s));
  return out;
}

lib::Result<Member> Operator::MemberByEmail(const lib::Context& ctx, std::string_view email) const {
  auto u = user::Store(pool_).GetByEmail(ctx, email);
  if (!u) return lib::fail(u.error());
  return Member{.ID = u->ID, .Email = u->Email, .Username = u->Username, .Status = u->Status};
}

lib::Result<Summary> Operator::SummaryOf(const lib::Context& ctx, std::int64_t userID) const {
  auto s = user::Store(pool_).SummaryOf(ctx, userID);
  if (!s) return lib::fail(s.error());
  return summaryOf(*s);
}

lib::Result<std::vector<Passkey>> Operator::Passkeys(const lib::Context& ctx,
                                                     std::int64_t userID) const {
  auto listed = user::Store(pool_).ListPasskeys(ctx, userID);
  if (!listed) return lib::fail(listed.error());
  std::vector<Passkey> out;
  out.reserve(listed->size());
  for (const auto& p : *listed) {
    out.push_back({.ID = p.ID,
                   .AAGUID = p.AAGUID,
                   .Authenticator = std::string(aaguid::name(p.AAGUID)),
                   .CreatedAt = p.CreatedAt,
                   .LastUsedAt = p.LastUsedAt});
  }
  return out;
}

lib::Result<std::vector<Session>> Operator::LiveSessions(const lib::Context& ctx,
                                                         std::int64_t userID) const {
  auto live = session::Store(pool_).ListLive(ctx, userID);
  if (!live) return lib::fail(live.error());
  std::vector<Session> out;
  out.reserve(live->size());
  for (const auto& s : *live) {
    out.push_back({.IDPrefix = s.ID.substr(0, 8),
                   .CreatedAt = s.CreatedAt,
                   .ExpiresAt = s.ExpiresAt,
                   .IP = s.IP,
                   .UserAgent = s.UserAgent});
  }
  return out;
}

lib::Result<std::vector<Event>> Operator::RecentEvents(const lib::Context& ctx, std::int64_t userID,
                                                       int limit) const {
  auto recent = audit::Store(pool_).Recent(ctx, userID, limit);
  if (!recent) return lib::fail(recent.error());
  std::vector<Event> out;
  out.reserve(recent->size());
  for (const auto& r : *recent) {
    out.push_back({.At = r.At,
                   .Type = r.event.Type,
                   .OK = r.event.OK,
                   .Detail = r.event.Detail,
                   .IP = r.event.IP,
                   .UserAgent = r.event.UserAgent});
  }
  return out;
}

lib::Result<bool> Operator::Suspend(const lib::Context& ctx, std::int64_t userID) const {
  return user::Store(pool_).Suspend(ctx, userID);
}

lib::Result<std::optional<std::string>> Operator::Reactivate(const lib::Context& ctx,
                                                             std::int64_t userID) const {
  return user::Store(pool_).Reactivate(ctx, userID);
}

lib::Result<std::int64_t> Operator::RevokeSessions(const lib::Context& ctx,
                                                   std::int64_t userID) const {
  return session::Store(pool_).RevokeLiveByUser(ctx, userID);
}

lib::Result<std::string> Operator::IssueRecovery(const lib::Context& ctx, std::int64_t userID,
                                                 std::chrono::system_clock::duration validFor,
                                                 bool removePasskeys, bool removeTOTP) const {
  return recovery::Store(pool_).Create(ctx, userID, validFor, removePasskeys, removeTOTP);
}

lib::Status Operator::Record(const lib::Context& ctx, const OperatorEvent& e) const {
  return audit::Write(ctx, *pool_, auditEventOf(e));
}

lib::Result<std::vector<Role>> Operator::Roles(const lib::Context& ctx) const {
  auto roles = user::Store(pool_).ListRoles(ctx);
  if (!roles) return lib::fail(roles.error());
  std::vector<Role> out;
  out.reserve(roles->size());
  for (const auto& r : *roles)
    out.push_back({.Name = r.Name, .Members = r.Members});
  return out;
}

lib::Status Operator::CreateRole(const lib::Context& ctx, std::string_view name) const {
  return user::Store(pool_).CreateRole(ctx, name);
}

lib::Result<RoleChange> Operator::ChangeRoles(
    const lib::Context& ctx, std::int64_t userID, const std::vector<std::string>& add,
    const std::vector<std::string>& remove,
    const std::function<std::vector<OperatorEvent>(const RoleChange&)>& record) const {
  auto change = user::Store(pool_).ChangeRoles(ctx, userID, add, remove,
                                               [&](lib::pg::Tx& tx, const user::RoleChange& c) {
                                                 return writeAll(tx, record(roleChangeOf(c)));
                                               });
  if (!change) return lib::fail(change.error());
  return roleChangeOf(*change);
}

lib::Result<RoleRemoval> Operator::RemoveRole(
    const lib::Context& ctx, std::string_view name, bool force,
    const std::function<std::vector<OperatorEvent>(const RoleRemoval&)>& record) const {
  auto removal = user::Store(pool_).RemoveRole(ctx, name, force,
                                               [&](lib::pg::Tx& tx, const user::RoleRemoval& r) {
                                                 return writeAll(tx, record(roleRemovalOf(r)));
                                               });
  if (!removal) return lib::fail(removal.error());
  return roleRemovalOf(*removal);
}

lib::Result<std::vector<Invite>> Operator::Invites(const lib::Context& ctx,
                                                   bool pendingOnly) const {
  auto listed = invite::Store(pool_).List(ctx, pendingOnly);
  if (!listed) return lib::fail(listed.error());
  std::vector<Invite> out;
  out.reserve(listed->size());
  for (const auto& l : *listed) {
    out.push_back({.Email = l.invite.Email,
                   .Username = l.invite.Username,
                   .CreatedAt = l.invite.CreatedAt,
                   .ExpiresAt = l.invite.ExpiresAt,
                   .ConsumedAt = l.invite.ConsumedAt,
                   .RevokedAt = l.RevokedAt,
                   .Roles = l.Roles});
  }
  return out;
}

lib::Result<std::int64_t> Operator::RevokeInvites(const lib::Context& ctx,
                                                  std::string_view email) const {
  return invite::Store(pool_).Revoke(ctx, email);
}

lib::Result<std::int64_t> Operator::PruneEvents(const lib::Context& ctx, Time before,
                                                std::int64_t batch) const {
  return audit::Store(pool_).PruneBatch(ctx, before, batch);
}

lib::Result<MigrationState> Operator::Migrations(const lib::Context& ctx,
                                                 const std::vector<Migration>& set) const {
  auto st = migrate::Inspect(ctx, *pool_, internalSet(set));
  if (!st) return lib::fail(st.error());
  MigrationState out{.pending = std::move(st->pending), .unknown = std::move(st->unknown)};
  out.applied.reserve(st->applied.size());
  for (auto& a : st->applied)
    out.applied.push_back({.name = std::move(a.name), .at = a.at});
  return out;
}

lib::Result<std::vector<std::string>> Operator::Migrate(
    const lib::Context& ctx, const std::vector<Migration>& set,
    const std::function<void(const std::string&)>& onApplied) const {
  return migrate::Apply(ctx, *pool_, internalSet(set), onApplied);
}

}  // namespace auth::admin
