// The operator's door into the auth side: the stores' operator calls, their records copied into
// the door's own, and the operations both doors (the shell's commands and the admin console)
// share, each one transaction of the owning stores' steps with its audit event. Blocking; any
// thread but an I/O loop's.
#include "auth/admin.hpp"

#include <algorithm>
#include <set>

#include "auth/internal/aaguid/aaguid.hpp"
#include "auth/internal/audit/audit.hpp"
#include "auth/internal/audit/store.hpp"
#include "auth/internal/invite/store.hpp"
#include "auth/internal/migrate/migrate.hpp"
#include "auth/internal/recovery/store.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/user/store.hpp"
#include "auth/internal/user/username.hpp"
#include "lib/time/duration.hpp"

namespace auth::admin {

namespace {

// These private objects give the door's own errors their storage; the public Err names further
// down are references bound to them, and the operations fail with those public names.
const lib::Sentinel kSelfSuspend{"cannot suspend yourself"};
const lib::Sentinel kLastAdmin{"cannot remove the last admin"};
const lib::Sentinel kNotSuspended{"not suspended"};
const lib::Sentinel kMemberSuspended{"account suspended"};
const lib::Sentinel kMemberPending{"registration not finished"};
const lib::Sentinel kUnknownSession{"session not found"};
const lib::Sentinel kInvalidInvite{"invalid invite"};

}  // namespace

// A reference, not a copy: ErrUnknownMember is the very object user::ErrNotFound, so an error from
// the user store can pass through the operations untranslated and still match the public name.
// With constinit the binding is done at compile time, so no static initialiser elsewhere can meet
// an unbound reference.
constinit const lib::Sentinel& ErrUnknownMember = user::ErrNotFound;
constinit const lib::Sentinel& ErrRoleExists = user::ErrRoleExists;
constinit const lib::Sentinel& ErrSelfSuspend = kSelfSuspend;
constinit const lib::Sentinel& ErrLastAdmin = kLastAdmin;
constinit const lib::Sentinel& ErrNotSuspended = kNotSuspended;
constinit const lib::Sentinel& ErrMemberSuspended = kMemberSuspended;
constinit const lib::Sentinel& ErrMemberPending = kMemberPending;
constinit const lib::Sentinel& ErrUnknownSession = kUnknownSession;
// This is the user store's sentinel. The invite store has one of its own for the same case, which
// createInvite turns into this one.
constinit const lib::Sentinel& ErrUnknownRole = user::ErrUnknownRole;
constinit const lib::Sentinel& ErrInvalidInvite = kInvalidInvite;

namespace {

// Fields are named one by one, so a field added to the store's record stays out of the public one
// until it is copied here too.
Summary publicSummary(const user::Summary& s) {
  return Summary{.ID = s.ID,
                 .Email = s.Email,
                 .Username = s.Username,
                 .Status = s.Status,
                 .passkeys = s.passkeys,
                 .authenticatorApp = s.authenticatorApp,
                 .lastLoginAt = s.lastLoginAt,
                 .Roles = s.Roles,
                 .CreatedAt = s.CreatedAt};
}

// Of these lists only granted and removed lead to audit events in changeRoles; alreadyHeld and
// notHeld just tell the caller which requests had no effect.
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

// The event an operation writes to the member's trail (none: a trail of its own), OK, naming
// its actor.
audit::Event eventOf(const Actor& actor, std::int64_t userID, std::string type,
                     std::string detail) {
  // A userID of 0 means no member, and publicEvent turns it back into an empty optional. IP and
  // user agent are the actor's, not the member's. OK is fixed to true, so this fits only
  // operations that succeeded, written in the same transaction as their change.
  return audit::Event{.UserID = userID,
                      .Type = std::move(type),
                      .OK = true,
                      .Detail = std::move(detail),
                      .IP = actor.IP,
                      .UserAgent = actor.UserAgent,
                      .actorID = actor.userID};
}

// Only a plain "s" is added, so the word must form its plural that way: 1 gives "1 session", 0
// gives "0 sessions".
std::string plural(std::int64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// A validity as the events show it: "168h", "1h30m", "90s" is "1m30s".
std::string validityText(std::chrono::system_clock::duration d) {
  std::string s =
      lib::time::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  // The seconds must go first, as only then can the text end in "h0m": "168h0m0s" becomes "168h0m"
  // here and "168h" on the next line. The unit letter in the suffix protects real digits, so
  // "1h10m" and "1m30s" stay whole.
  if (s.size() > 3 && s.ends_with("m0s")) s.resize(s.size() - 2);
  if (s.size() > 3 && s.ends_with("h0m")) s.resize(s.size() - 2);
  return s;
}

// The separator goes in front of a name once there is text before it, so "admin" and "editor" give
// "admin, editor" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names)
    out += (out.empty() ? "" : ", ") + n;
  return out;
}

InviteState publicState(invite::State s) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a state is added. Pending leaves the switch and shares the final return, which also gives
  // a value outside the enum a defined result.
  switch (s) {
    case invite::State::Used:
      return InviteState::Used;
    case invite::State::Expired:
      return InviteState::Expired;
    case invite::State::Revoked:
      return InviteState::Revoked;
    case invite::State::Pending:
      break;
  }
  return InviteState::Pending;
}

// The inverse of publicState, needed when invitesPage passes a caller's filter down to the store.
// The two must stay in step, or a page filtered by one state would show rows labelled with
// another.
invite::State storeState(InviteState s) {
  switch (s) {
    case InviteState::Used:
      return invite::State::Used;
    case InviteState::Expired:
      return invite::State::Expired;
    case InviteState::Revoked:
      return invite::State::Revoked;
    case InviteState::Pending:
      break;
  }
  return invite::State::Pending;
}

Invite publicInvite(const invite::Listed& l) {
  // The store nests the invite inside its listing row; both levels are flattened into one public
  // record, with the state translated on the way.
  return Invite{.ID = l.ID,
                .state = publicState(l.state),
                .Email = l.invite.Email,
                .Username = l.invite.Username,
                .CreatedAt = l.invite.CreatedAt,
                .ExpiresAt = l.invite.ExpiresAt,
                .ConsumedAt = l.invite.ConsumedAt,
                .revokedAt = l.revokedAt,
                .Roles = l.Roles};
}

AuditEvent publicEvent(const audit::Recorded& r) {
  // The store's 0 for "no member" must not reach callers as an id, so it becomes an empty
  // optional. Invite events, for example, are written with 0.
  return AuditEvent{
      .ID = r.ID,
      .UserID = r.event.UserID == 0 ? std::nullopt : std::optional<std::int64_t>(r.event.UserID),
      .actorID = r.event.actorID,
      .Type = r.event.Type,
      .OK = r.event.OK,
      .Detail = r.event.Detail,
      .IP = r.event.IP,
      .UserAgent = r.event.UserAgent,
      .at = r.at};
}

audit::Filter filterOf(const EventQuery& q) {
  // Both events and eachEvent build their filter here, so the same query selects by the same
  // criteria in either. The cursor and the limit are not part of it: events passes them separately
  // and eachEvent does not use them.
  return audit::Filter{
      .userID = q.userID, .type = q.type, .ok = q.ok, .IP = q.IP, .from = q.from, .to = q.to};
}

// A page's size as asked, kept within what one answer should carry.
int pageLimit(int asked, int fallback) {
  // Zero or a negative number counts as not asked. With a fallback of 50, 0 gives 50, 20 stays 20
  // and 5000 becomes 1000.
  if (asked <= 0) return fallback;
  return std::min(asked, 1000);
}

// The page of at most limit rows out of the limit + 1 read, and the cursor after it when the
// extra row shows there is more.
template <class T, class IdOf>
std::optional<std::int64_t> trimPage(std::vector<T>& rows, int limit, IdOf idOf) {
  // With a limit of 50, 51 rows mean there is more: the last is dropped and the id of the 50th is
  // the cursor. Exactly 50 rows or fewer come back untouched with no cursor, so a full last page
  // does not promise an empty one.
  if (rows.size() <= static_cast<std::size_t>(limit)) return std::nullopt;
  rows.resize(static_cast<std::size_t>(limit));
  // The cursor is the last row kept, not the one cut off; otherwise the next page, which starts
  // after the cursor, would skip the dropped row.
  return idOf(rows.back());
}

// The member's status, held to the commit; ErrUnknownMember.
lib::Result<MemberStatus> holdMember(lib::pg::Tx& tx, std::int64_t userID) {
  // Used as the first step of the transactions that suspend, reactivate, sign out, end a session
  // or issue a recovery link, so that what follows is decided on a status that cannot change
  // before the commit.
  return user::Store::heldStatus(tx, userID);
}

// Takes the set by value and moves the names and SQL texts out of it, so a caller passing an
// lvalue pays for a copy and should move instead.
std::vector<Migration> publicSet(std::vector<migrate::Migration> set) {
  std::vector<Migration> out;
  out.reserve(set.size());
  for (auto& m : set)
    out.push_back({.name = std::move(m.name), .sql = std::move(m.sql)});
  return out;
}

// Copies rather than moves, because the set belongs to the caller, who may use it again for a
// later call.
std::vector<migrate::Migration> internalSet(const std::vector<Migration>& set) {
  std::vector<migrate::Migration> out;
  out.reserve(set.size());
  for (const auto& m : set)
    out.push_back({.name = m.name, .sql = m.sql});
  return out;
}

}  // namespace

// These words are also what parseInviteState accepts, so changing one changes the input format
// along with the output.
std::string_view inviteStateText(InviteState s) {
  switch (s) {
    case InviteState::Used:
      return "used";
    case InviteState::Expired:
      return "expired";
    case InviteState::Revoked:
      return "revoked";
    case InviteState::Pending:
      break;
  }
  return "pending";
}

std::optional<InviteState> parseInviteState(std::string_view text) {
  // Parsing tries each state's own text, so the two directions cannot drift apart. The match is
  // exact: "used" parses, "Used" gives nothing. A new state has to be added to this list, or its
  // text will not be recognised.
  for (auto s :
       {InviteState::Pending, InviteState::Used, InviteState::Expired, InviteState::Revoked}) {
    if (inviteStateText(s) == text) return s;
  }
  return std::nullopt;
}

std::string NormalizeEmail(std::string_view email) {
  return user::NormalizeEmail(email);
}

// Checks the name alone, with no context or pool to look it up in; createInvite applies the same
// rule to each role it is given.
lib::Status validateRoleName(std::string_view name) {
  return user::validateRoleName(name);
}

std::vector<Migration> embeddedMigrations() {
  return publicSet(migrate::embedded());
}

lib::Result<std::vector<Migration>> migrationsFromDir(const std::string& dir) {
  auto set = migrate::fromDir(dir);
  // Failure to read the directory is returned as it came, before the set is touched.
  if (!set) return lib::fail(set.error());
  return publicSet(std::move(*set));
}

lib::Result<std::vector<Summary>> Operator::members(const lib::Context& ctx,
                                                    std::optional<MemberStatus> status) const {
  // A store is built around the pool for this one call, the pattern of the other reads too. No
  // limit is passed, so the whole list is held in memory; searchMembers is the paged way.
  auto listed = user::Store(pool_).list(ctx, status);
  if (!listed) return lib::fail(listed.error());
  std::vector<Summary> out;
  out.reserve(listed->size());
  for (const auto& s : *listed)
    out.push_back(publicSummary(s));
  return out;
}

lib::Result<Member> Operator::memberByEmail(const lib::Context& ctx, std::string_view email) const {
  // The address is handed over as given, with no normalising on this side, and the store's error
  // is passed on unchanged.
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
    // The readable authenticator name is looked up from the AAGUID for each row while copying, not
    // taken from the passkey record.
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
    // Only the first 8 characters of the session id leave this layer, enough to tell rows apart on
    // a screen; a shorter id would be taken whole. To end a session, callers pass the handle to
    // endSession, not this prefix.
    out.push_back({.idPrefix = s.ID.substr(0, 8),
                   .handle = s.handle,
                   .CreatedAt = s.CreatedAt,
                   .ExpiresAt = s.ExpiresAt,
                   .IP = s.IP,
                   .UserAgent = s.UserAgent});
  }
  return out;
}

lib::Result<std::vector<Event>> Operator::recentEvents(const lib::Context& ctx, std::int64_t userID,
                                                       int limit) const {
  // The limit goes down as given, without the clamping pageLimit does for events, so the caller is
  // responsible for a sensible number.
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
  // Takes no actor and writes no audit event, unlike removeRole, which has holders to record the
  // change for.
  return user::Store(pool_).createRole(ctx, name);
}

lib::Result<RoleRemoval> Operator::removeRole(const lib::Context& ctx, const Actor& actor,
                                              std::string_view name, bool force) const {
  // One text serves every holder. The event type is the same as for a single removal in
  // changeRoles, and the detail tells them apart: "role editor deleted" here, "role editor" there.
  const std::string detail = "role " + std::string(name) + " deleted";
  // The store calls back with its open transaction and the holders it found. Writing through that
  // tx ties the events to the deletion, so a separate connection must not be used here.
  auto removal = user::Store(pool_).removeRole(
      ctx, name, force, [&](lib::pg::Tx& tx, const user::RoleRemoval& r) -> lib::Status {
        // No member loses the role unrecorded.
        for (std::int64_t holder : r.holders) {
          // The first event that fails ends the loop, and its error goes back to the store as the
          // callback's result.
          if (auto st = audit::write(tx, eventOf(actor, holder, "role_removed", detail)); !st) {
            return st;
          }
        }
        // A role nobody held reaches this point with no event written.
        return {};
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
  for (const auto& l : *listed)
    out.push_back(publicInvite(l));
  return out;
}

lib::Result<MemberPage> Operator::searchMembers(const lib::Context& ctx,
                                                const MemberQuery& q) const {
  // The clamped limit is needed twice: one more than it is read from the store, and trimPage then
  // uses that extra row to see whether another page exists.
  const int limit = pageLimit(q.limit, 50);
  auto found = user::Store(pool_).search(ctx, {.prefix = q.prefix,
                                               .status = q.status,
                                               .role = q.role,
                                               .after = q.after,
                                               .limit = limit + 1});
  if (!found) return lib::fail(found.error());
  MemberPage page;
  // Must run before the rows are copied, since it cuts the extra row; copying first would return
  // 51 members for a page of 50.
  page.next = trimPage(*found, limit, [](const user::Summary& s) { return s.ID; });
  page.members.reserve(found->size());
  for (const auto& s : *found)
    page.members.push_back(publicSummary(s));
  return page;
}

lib::Result<EventPage> Operator::events(const lib::Context& ctx, const EventQuery& q) const {
  // The same paging as searchMembers, with 100 rows when the caller names no limit.
  const int limit = pageLimit(q.limit, 100);
  auto found = audit::Store(pool_).page(ctx, filterOf(q), q.after, limit + 1);
  if (!found) return lib::fail(found.error());
  EventPage page;
  page.next = trimPage(*found, limit, [](const audit::Recorded& r) { return r.ID; });
  page.events.reserve(found->size());
  for (const auto& r : *found)
    page.events.push_back(publicEvent(r));
  return page;
}

lib::Status Operator::eachEvent(
    const lib::Context& ctx, const EventQuery& q,
    const std::function<lib::Status(const AuditEvent&)>& onEvent) const {
  // Events are handed over one at a time instead of being gathered in a vector. Each is converted
  // into a temporary, so onEvent must copy whatever it wants to keep after returning. Its status
  // goes back to the store's loop.
  return audit::Store(pool_).eachMatching(
      ctx, filterOf(q), [&](const audit::Recorded& r) { return onEvent(publicEvent(r)); });
}

lib::Result<InvitePage> Operator::invitesPage(const lib::Context& ctx, const InviteQuery& q) const {
  const int limit = pageLimit(q.limit, 50);
  // Stays empty when the query names no state, which keeps "no filter" distinct from a filter on
  // Pending, the value storeState falls back to.
  std::optional<invite::State> state;
  if (q.state) state = storeState(*q.state);
  auto found = invite::Store(pool_).page(ctx, state, q.after, limit + 1);
  if (!found) return lib::fail(found.error());
  InvitePage page;
  page.next = trimPage(*found, limit, [](const invite::Listed& l) { return l.ID; });
  page.invites.reserve(found->size());
  for (const auto& l : *found)
    page.invites.push_back(publicInvite(l));
  return page;
}

lib::Result<Overview> Operator::overview(const lib::Context& ctx) const {
  using std::chrono::days;
  using std::chrono::hours;
  // The clock is read once so that all windows below share one end. The counts are separate store
  // calls with no common transaction, so figures may differ by whatever happened between them.
  const auto now = std::chrono::system_clock::now();
  // The system clock counts from the UTC epoch: whole days of it are UTC days.
  const Time today = std::chrono::floor<days>(now);
  // 29 days back, because today is itself one of the 30: if today is 30 June, the first day is 1
  // June.
  const Time firstDay = today - days(29);
  Overview o;
  auto members = user::Store(pool_).countByStatus(ctx);
  if (!members) return lib::fail(members.error());
  o.active = members->active;
  o.pending = members->pending;
  o.suspended = members->suspended;
  auto invites = invite::Store(pool_).countPending(ctx);
  if (!invites) return lib::fail(invites.error());
  o.pendingInvites = *invites;
  auto live = session::Store(pool_).countLive(ctx);
  if (!live) return lib::fail(live.error());
  o.liveSessions = *live;
  audit::Store trail(pool_);
  auto day = trail.signInsSince(ctx, now - hours(24));
  if (!day) return lib::fail(day.error());
  o.signIns24h = day->ok;
  o.failed24h = day->failed;
  // A rolling window, not whole days. At 15:00 on 30 June it starts at 15:00 on 31 May, before the
  // first day of the chart, so this total can exceed the sum of the daily figures.
  auto month = trail.signInsSince(ctx, now - days(30));
  if (!month) return lib::fail(month.error());
  o.signIns30d = month->ok;
  o.failed30d = month->failed;
  auto byDay = trail.signInsByDay(ctx, firstDay);
  if (!byDay) return lib::fail(byDay.error());
  o.days.reserve(30);
  // Every day gets an entry up front, so a day without sign-ins shows as zero instead of being
  // absent. Both ends are included, which makes 30 entries.
  for (Time d = firstDay; d <= today; d += days(1))
    o.days.push_back({.day = d});
  for (const auto& d : *byDay) {
    // The distance from the first day is the index: with 1 June first, 5 June lands in entry 4.
    auto at = std::chrono::duration_cast<days>(d.day - firstDay).count();
    // The daily query has a start but no end, so if midnight UTC passes after the clock was read,
    // a row for the new day can arrive with index 30, one past the last entry.
    if (at < 0 || at >= static_cast<std::int64_t>(o.days.size())) continue;
    o.days[static_cast<std::size_t>(at)].signIns = d.counts.ok;
    o.days[static_cast<std::size_t>(at)].failed = d.counts.failed;
  }
  return o;
}

lib::Result<Member> Operator::memberByID(const lib::Context& ctx, std::int64_t userID) const {
  // Besides serving callers, this lookup is how changeRoles finds out whether the member exists.
  auto u = user::Store(pool_).Get(ctx, userID);
  if (!u) return lib::fail(u.error());
  return Member{.ID = u->ID, .Email = u->Email, .Username = u->Username, .Status = u->Status};
}

lib::Result<Suspension> Operator::suspendMember(const lib::Context& ctx, const Actor& actor,
                                                std::int64_t userID) const {
  // Decided from the arguments alone, before a transaction is opened or a row held.
  if (actor.userID == userID) return lib::fail(ErrSelfSuspend);
  Suspension out;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    if (auto held = holdMember(tx, userID); !held) return lib::fail(held.error());
    // Sign-ins are refused first: a session being issued either finished before the member's
    // row was held (and the sweep below finds it) or finds the account suspended.
    auto changed = user::Store::suspend(tx, userID);
    if (!changed) return lib::fail(changed.error());
    // Runs even if the account was already suspended, so repeating the call clears sessions that
    // are still live.
    auto revoked = session::Store::revokeLiveByUser(tx, userID);
    if (!revoked) return lib::failWrap("revoke live sessions for user", revoked.error());
    out = {.changed = *changed, .sessionsRevoked = *revoked};
    // An already suspended member with no live sessions is a success that changed nothing, so no
    // event is written and the caller sees changed as false with 0 revoked.
    if (!*changed && *revoked == 0) return {};
    // The type follows what really happened. A fresh suspension with no sessions is
    // "member_suspended", "0 sessions revoked"; a repeat that still found two is
    // "member_signed_out", "2 sessions revoked".
    return audit::write(tx,
                        eventOf(actor, userID, *changed ? "member_suspended" : "member_signed_out",
                                plural(*revoked, "session") + " revoked"));
  });
  if (!st) return lib::fail(st.error());
  return out;
}

lib::Result<MemberStatus> Operator::reactivateMember(const lib::Context& ctx, const Actor& actor,
                                                     std::int64_t userID) const {
  // Only a starting value: it is overwritten inside the transaction before any path that succeeds.
  MemberStatus restored = MemberStatus::Active;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    if (auto held = holdMember(tx, userID); !held) return lib::fail(held.error());
    auto back = user::Store::reactivate(tx, userID);
    if (!back) return lib::fail(back.error());
    // The result has two layers. The outer one failing is a store error, handled above; an empty
    // inner optional means there was no suspension to lift.
    if (!*back) return lib::fail(ErrNotSuspended);
    // The store says which status the member returns to, and it need not be Active, so it is both
    // recorded in the event and given to the caller.
    restored = **back;
    return audit::write(tx, eventOf(actor, userID, "member_reactivated",
                                    "status " + std::string(statusText(restored))));
  });
  if (!st) return lib::fail(st.error());
  return restored;
}

lib::Result<std::int64_t> Operator::signOutMember(const lib::Context& ctx, const Actor& actor,
                                                  std::int64_t userID) const {
  std::int64_t revoked = 0;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    if (auto held = holdMember(tx, userID); !held) return lib::fail(held.error());
    auto n = session::Store::revokeLiveByUser(tx, userID);
    if (!n) return lib::failWrap("revoke live sessions for user", n.error());
    revoked = *n;
    // Written even when nothing was live, as "0 sessions revoked": unlike a repeated suspension,
    // each successful sign-out request leaves a record.
    return audit::write(
        tx, eventOf(actor, userID, "member_signed_out", plural(revoked, "session") + " revoked"));
  });
  if (!st) return lib::fail(st.error());
  return revoked;
}

lib::Status Operator::endSession(const lib::Context& ctx, const Actor& actor, std::int64_t userID,
                                 std::string_view handle) const {
  return pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    if (auto held = holdMember(tx, userID); !held) return lib::fail(held.error());
    // The member's id goes along with the handle, so the lookup is for this member's session and
    // the event below lands on the matching trail.
    auto n = session::Store::revokeByHandle(tx, userID, handle);
    if (!n) return lib::failWrap("revoke session by handle", n.error());
    // No match is an error here, unlike revokeInvites, where zero is a normal answer. Failing
    // before the write means no event claims a session was ended.
    if (*n == 0) return lib::fail(ErrUnknownSession);
    return audit::write(tx, eventOf(actor, userID, "session_revoked", "ended by an administrator"));
  });
}

lib::Result<IssuedToken> Operator::issueRecovery(const lib::Context& ctx, const Actor& actor,
                                                 std::int64_t userID,
                                                 const RecoveryRequest& req) const {
  IssuedToken out;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    // Held to the commit: no link is issued to an account suspended meanwhile.
    auto status = holdMember(tx, userID);
    if (!status) return lib::fail(status.error());
    // Suspended is tested first to get its own error; anything else short of Active is then
    // reported as an unfinished registration.
    if (*status == MemberStatus::Suspended) return lib::fail(ErrMemberSuspended);
    if (*status != MemberStatus::Active) return lib::fail(ErrMemberPending);
    // Read once and used both for the stored link and for the expiry returned, so the two are
    // reckoned from the same instant.
    const Time created = std::chrono::system_clock::now();
    auto token = recovery::Store::create(tx, userID, created, req.validFor, req.removePasskeys,
                                         req.removeTOTP);
    if (!token) return lib::failWrap("insert recovery link", token.error());
    // The token leaves only through the return value; the audit detail below carries the options
    // but not the token.
    out = {.token = std::move(*token), .expiresAt = created + req.validFor};
    auto yesNo = [](bool b) { return std::string(b ? "yes" : "no"); };
    // A link for 24 hours that removes passkeys only is recorded as "valid 24h; remove passkeys:
    // yes; remove app: no".
    return audit::write(tx, eventOf(actor, userID, "recovery_issued",
                                    "valid " + validityText(req.validFor) +
                                        "; remove passkeys: " + yesNo(req.removePasskeys) +
                                        "; remove app: " + yesNo(req.removeTOTP)));
  });
  if (!st) return lib::fail(st.error());
  return out;
}

lib::Result<RoleChange> Operator::changeRoles(const lib::Context& ctx, const Actor& actor,
                                              std::int64_t userID,
                                              const std::vector<std::string>& add,
                                              const std::vector<std::string>& remove) const {
  // A grant to an id that names nobody would otherwise fail on the foreign key, and a removal
  // change nothing: both answer as an unknown member.
  if (auto m = memberByID(ctx, userID); !m) return lib::fail(m.error());
  // kAdminRole names the role that must keep a holder. The store reports a breach with its general
  // ErrLastHolder, which is translated below.
  auto change = user::Store(pool_).changeRoles(
      ctx, userID, add, remove, kAdminRole,
      [&](lib::pg::Tx& tx, const user::RoleChange& c) -> lib::Status {
        // Written with the change: a grant never stands without its record.
        for (const auto& [type, names] :
             {std::pair{"role_granted", &c.granted}, std::pair{"role_removed", &c.removed}}) {
          // One event per role name, grants before removals. Granting editor and removing viewer
          // writes "role_granted" with "role editor", then "role_removed" with "role viewer";
          // roles already held or not held write nothing.
          for (const auto& name : *names) {
            if (auto st = audit::write(tx, eventOf(actor, userID, type, "role " + name)); !st) {
              return st;
            }
          }
        }
        return {};
      });
  if (!change) {
    // Only this sentinel needs translating; other errors, an unknown role among them, go out as
    // the store gave them.
    if (lib::is(change.error(), user::ErrLastHolder)) return lib::fail(ErrLastAdmin);
    return lib::fail(change.error());
  }
  return roleChangeOf(*change);
}

lib::Result<IssuedInvite> Operator::createInvite(const lib::Context& ctx, const Actor& actor,
                                                 const InviteRequest& req) const {
  // The invite tool's checks, in its order and words.
  const std::string email = NormalizeEmail(req.email);
  // Tested after normalising, so input that normalises to nothing is refused as well. The first
  // failed check decides the message, and all of them wrap ErrInvalidInvite so callers can match
  // the kind and show the text.
  if (email.empty()) return lib::fail(lib::wrap("email is required", ErrInvalidInvite));
  if (req.username.empty()) return lib::fail(lib::wrap("username is required", ErrInvalidInvite));
  for (const auto& role : req.roles) {
    // Checks only the form of the name. Whether the role exists is found out by the store inside
    // the transaction, and comes back as ErrUnknownRole instead.
    if (auto st = user::validateRoleName(role); !st) {
      return lib::fail(
          lib::wrap("invalid role \"" + role + "\": " + st.error().text(), ErrInvalidInvite));
    }
  }
  if (auto st = user::ValidateUsername(req.username); !st) {
    return lib::fail(lib::wrap("invalid username: " + st.error().text(), ErrInvalidInvite));
  }
  const Time created = std::chrono::system_clock::now();
  // The expiry must be a time the clock can hold, with a day to spare.
  if (req.validFor > Time::max() - created - std::chrono::hours(24)) {
    // The test subtracts from the largest time instead of adding to the creation time, because
    // that sum could itself overflow before it was compared. Past this point, created +
    // req.validFor is known to fit.
    return lib::fail(lib::wrap("invalid validity: too large", ErrInvalidInvite));
  }
  // The set sorts the names and drops repeats for the answer and the event: editor, admin, editor
  // becomes admin, editor. The store still receives the list as it was given.
  std::set<std::string> unique(req.roles.begin(), req.roles.end());
  IssuedInvite out{.email = email,
                   .username = req.username,
                   .roles = std::vector<std::string>(unique.begin(), unique.end()),
                   .issued = {}};
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    // Kept as given, as the invite tool always has; every comparison normalises it.
    auto token =
        invite::Store::create(tx, req.email, req.username, created, req.validFor, req.roles);
    // Returned without a wrapper, since the handling after the transaction looks for the store's
    // sentinel and strips it from the end of the text.
    if (!token) return lib::fail(token.error());
    out.issued = {.token = std::move(*token), .expiresAt = created + req.validFor};
    // The event shows the normalised address, while the store was given the original. The rest
    // reads like "as user1; valid 168h; roles admin, editor", with the roles left out if there are
    // none.
    std::string detail = email + " as " + req.username + "; valid " + validityText(req.validFor);
    if (!out.roles.empty()) detail += "; roles " + joined(out.roles);
    // The event has no member to belong to, hence the 0; the address in the detail identifies the
    // invite.
    return audit::write(tx, eventOf(actor, 0, "invite_created", std::move(detail)));
  });
  if (!st) {
    if (lib::is(st.error(), invite::ErrUnknownRole)) {
      // The invite store's own sentinel, in the door's: the same words.
      std::string text = st.error().text();
      // Wrapping adds the sentinel's words at the end, so the store's own must come off first or
      // they would appear twice. If the text does not end with them, it is kept whole.
      const std::string suffix = ": " + std::string(invite::ErrUnknownRole.text);
      if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
      return lib::fail(lib::wrap(text, user::ErrUnknownRole));
    }
    // The invite and its event are one write: either failing fails the invite.
    return lib::failWrap("insert invite", st.error());
  }
  return out;
}

lib::Result<std::int64_t> Operator::revokeInvites(const lib::Context& ctx, const Actor& actor,
                                                  std::string_view email) const {
  std::int64_t revoked = 0;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    auto n = invite::Store::revoke(tx, email);
    if (!n) return lib::fail(n.error());
    revoked = *n;
    // No matching invite is a plain success with a count of 0, and nothing is written to the
    // trail.
    if (revoked == 0) return {};
    return audit::write(tx, eventOf(actor, 0, "invite_revoked",
                                    NormalizeEmail(email) + "; " + plural(revoked, "invite")));
  });
  if (!st) return lib::fail(st.error());
  return revoked;
}

lib::Result<std::int64_t> Operator::pruneEvents(const lib::Context& ctx, Time before,
                                                std::int64_t batch) const {
  // One batch per call with no loop here, so a caller clearing a long backlog has to call again;
  // the count returned is the store's.
  return audit::Store(pool_).pruneBatch(ctx, before, batch);
}

lib::Result<MigrationState> Operator::migrations(const lib::Context& ctx,
                                                 const std::vector<Migration>& set) const {
  auto st = migrate::inspect(ctx, *pool_, internalSet(set));
  if (!st) return lib::fail(st.error());
  // Both lists are moved out of the inspection result, which is not read for them again; the
  // applied entries have a type of their own and are rebuilt one by one below.
  MigrationState out{.pending = std::move(st->pending), .unknown = std::move(st->unknown)};
  out.applied.reserve(st->applied.size());
  for (auto& a : st->applied)
    out.applied.push_back({.name = std::move(a.name), .at = a.at});
  return out;
}

lib::Result<std::vector<std::string>> Operator::migrate(
    const lib::Context& ctx, const std::vector<Migration>& set,
    const std::function<void(const std::string&)>& onApplied) const {
  // The full name points to the namespace, which shares its name with this method. The callback is
  // passed straight on, and the result, names or error, is returned as it comes.
  return auth::migrate::apply(ctx, *pool_, internalSet(set), onApplied);
}

}  // namespace auth::admin
