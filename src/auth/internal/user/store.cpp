// Members, roles and passkeys in PostgreSQL: every statement that writes users, roles,
// user_roles or webauthn_credentials. Blocks on PostgreSQL, but for getAsync.
#include "auth/internal/user/store.hpp"

#include <algorithm>
#include <set>

#include "lib/crypto/crypto.hpp"

namespace auth::user {
namespace {

// fromRow reads these by position, 0 to 4, and getAsync appends the roles as column 5, so a column
// added here shifts both. The list also serves as the RETURNING clause in Create.
constexpr const char* kColumns = "id, email, username, webauthn_handle, status";

// Roles is left unset, as kColumns carries none; of the lookups here, getAsync is the one that
// fills it.
User fromRow(const lib::pg::Row& row) {
  return User{
      .ID = row.int64(0),
      .Email = row.text(1),
      .Username = row.text(2),
      .WebAuthnHandle = row.bytes(3),
      .Status = storedMemberStatus(row.text(4)),
  };
}

// where is pasted into the SQL, so it must be fixed text from this code; the value to look for
// travels separately as $1.
std::string selectWhere(const char* where) {
  return std::string("SELECT ") + kColumns + " FROM users WHERE " + where;
}

// A missing row becomes the bare ErrNotFound, while every other failure keeps its cause under the
// caller's prefix, so callers can tell an absent member from a failed database.
lib::Result<User> fromLookup(lib::Result<lib::pg::Row> row, std::string_view prefix) {
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap(prefix, row.error());
  }
  return fromRow(*row);
}

lib::Result<User> getWhere(const std::shared_ptr<lib::pg::Pool>& pool, const lib::Context& ctx,
                           const char* where, lib::pg::Param arg, std::string_view prefix) {
  // A read by a unique key on every signed-in request: shares round trips under load.
  return fromLookup(pool->lookupRow(ctx, selectWhere(where), {std::move(arg)}), prefix);
}

// An authenticator that gives no AAGUID is stored as NULL; ListCredentials skips NULL when
// reading, so the field is left at its default there.
lib::pg::Param aaguidOrNull(const std::string& aaguid) {
  if (aaguid.empty()) return lib::pg::Param();
  return lib::pg::Param::bytes(aaguid);
}

// Raw bytes, not text, which is why Create and GetByHandle bind the handle with Param::bytes.
std::string randomHandle() {
  return lib::crypto::randomBytes(32);
}

}  // namespace

bool isUniqueViolation(const lib::Error& err) {
  // 23505 is PostgreSQL's SQLSTATE for unique_violation.
  return lib::sqlstateOf(err) == "23505";
}

// The insert names no status, so the table's default applies, and RETURNING brings it back with
// the generated id without a second query.
lib::Result<User> Store::Create(const lib::Context& ctx, std::string_view email,
                                std::string_view username) const {
  std::string handle = randomHandle();
  // The e-mail is stored in the normalised form that GetByEmail searches for. The username is kept
  // as typed, with its normalizeCI form beside it in username_ci.
  auto row = pool_->queryRow(
      ctx,
      std::string("INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES ($1, "
                  "$2, $3, $4) RETURNING ") +
          kColumns,
      {NormalizeEmail(email), username, normalizeCI(username), lib::pg::Param::bytes(handle)});
  if (!row) {
    // Any unique constraint of the table ends here, so ErrConflict does not say which value was
    // already taken.
    if (isUniqueViolation(row.error())) return lib::fail(ErrConflict);
    return lib::failWrap("insert user", row.error());
  }
  return fromRow(*row);
}

lib::Result<User> Store::Get(const lib::Context& ctx, std::int64_t id) const {
  return getWhere(pool_, ctx, "id = $1", id, "get user");
}

void Store::getAsync(const lib::Context& ctx, std::int64_t id,
                     std::move_only_function<void(lib::Result<User>)> then) const {
  // The roles ride along in the same statement: one round trip, as before they were asked for.
  static const std::string sql = std::string("SELECT ") + kColumns +
                                 ", ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON"
                                 " r.id = ur.role_id WHERE ur.user_id = users.id ORDER BY r.name)"
                                 " FROM users WHERE id = $1";
  // ARRAY over a subquery without rows is an empty array, not NULL, so a member without roles
  // needs no special case. The statement text is built once, on the first call, and reused.
  pool_->lookupRowAsync(ctx, sql, {id},
                        [then = std::move(then)](lib::Result<lib::pg::Row> row) mutable {
                          // row is passed by copy, not moved, because the roles are still to be
                          // read from it on the next line.
                          auto u = fromLookup(row, "get user");
                          // Column 5 may be read only when the lookup succeeded; otherwise row
                          // holds an error and no columns.
                          if (u) u->Roles = row->textArray(5);
                          then(std::move(u));
                        });
}

// Applies the same normalisation as Create; without it an address typed differently would miss its
// row.
lib::Result<User> Store::GetByEmail(const lib::Context& ctx, std::string_view email) const {
  return getWhere(pool_, ctx, "email = $1", NormalizeEmail(email), "get user by email");
}

lib::Result<User> Store::GetByHandle(const lib::Context& ctx, std::string_view handle) const {
  return getWhere(pool_, ctx, "webauthn_handle = $1", lib::pg::Param::bytes(handle),
                  "get user by handle");
}

// A suspended member is left alone and the call still succeeds, so a finished enrolment cannot
// lift a suspension. To suspend, use suspend: it also fills suspended_from, which reactivate
// reads.
lib::Status Store::SetStatus(const lib::Context& ctx, std::int64_t id, MemberStatus status) const {
  auto r = pool_->exec(ctx, "UPDATE users SET status = $1 WHERE id = $2 AND status <> 'suspended'",
                       {statusText(status), id});
  if (!r) return lib::failWrap("set status", r.error());
  return {};
}

// Passkeys and a verified app are added up in n; up changes the status if the sum reaches
// threshold, and granted draws on up, so no roles are given without that change. With threshold 2,
// a passkey and a verified app give 2 and activate; with the app unverified the sum is 1 and
// nothing changes. Credentials written earlier in the same transaction count, so add them first.
lib::Result<std::int64_t> Store::activateIfReady(lib::pg::Tx& tx, std::int64_t id,
                                                 std::int64_t threshold,
                                                 const std::vector<std::string>& grant) const {
  // The roles are locked as they are read: one removed meanwhile is skipped, not a foreign-key
  // failure of the whole enrolment, and a removal that comes later waits for this commit and
  // then counts the new holder.
  auto row = tx.queryRow(
      "WITH n AS (SELECT (SELECT count(*) FROM webauthn_credentials WHERE user_id = $1)"
      " + (SELECT count(*) FROM totp_secrets WHERE user_id = $1 AND verified) AS enrolled),"
      " up AS (UPDATE users SET status = 'active' WHERE id = $1 AND status <> 'suspended'"
      " AND (SELECT enrolled FROM n) >= $2 RETURNING id),"
      " granted AS (INSERT INTO user_roles (user_id, role_id) SELECT up.id, r.id FROM up, roles r"
      " WHERE r.name = ANY($3::text[]) FOR KEY SHARE OF r ON CONFLICT DO NOTHING)"
      " SELECT enrolled FROM n",
      {id, threshold, lib::pg::Param::textArray(grant)});
  if (!row) return lib::failWrap("activate", row.error());
  // The count comes back whether or not anything was updated. For a suspended or unknown member it
  // does not show activation, even when it reaches threshold.
  return row->int64(0);
}

// The row count is not looked at, so an id without a row also succeeds.
lib::Status Store::UpdateLastLogin(const lib::Context& ctx, std::int64_t id) const {
  auto r = pool_->exec(ctx, "UPDATE users SET last_login_at = now() WHERE id = $1", {id});
  if (!r) return lib::failWrap("update last_login", r.error());
  return {};
}

lib::Result<std::optional<std::vector<std::string>>> Store::Roles(const lib::Context& ctx,
                                                                  std::int64_t userID) const {
  auto rows = pool_->query(ctx,
                           "SELECT r.name FROM roles r JOIN user_roles ur ON ur.role_id = r.id"
                           " WHERE ur.user_id = $1 ORDER BY r.name",
                           {userID});
  if (!rows) return lib::failWrap("list roles", rows.error());
  // No roles is an empty optional, not an empty list. An unknown user gives the same answer, since
  // just user_roles is consulted.
  if (rows->rows.empty()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  names.reserve(rows->rows.size());
  for (const auto& row : rows->rows)
    names.push_back(row.text(0));
  return std::optional<std::vector<std::string>>(std::move(names));
}

// A role name that does not exist selects nothing to insert and still succeeds, exactly like a
// role already held. changeRoles is the call that tells these cases apart.
lib::Status Store::AssignRole(const lib::Context& ctx, std::int64_t userID,
                              std::string_view role) const {
  auto r = pool_->exec(ctx,
                       "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles"
                       " WHERE name = $2 ON CONFLICT DO NOTHING",
                       {userID, role});
  if (!r) return lib::failWrap("assign role", r.error());
  return {};
}

namespace {

// Sorted here rather than by the database because changeRoles runs a binary search over the
// result: that needs std::string's byte order, which a database collation need not follow.
std::vector<std::string> names(const lib::pg::Rows& rows) {
  std::vector<std::string> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows)
    out.push_back(row.text(0));
  std::sort(out.begin(), out.end());
  return out;
}

// Those of asked (each once, sorted) that are not in done.
std::vector<std::string> leftOut(const std::vector<std::string>& asked,
                                 const std::vector<std::string>& done) {
  // The set sorts and drops duplicates in one go: asked {b, a, a} with done {a} leaves {b}. Names
  // in done that were not asked for have no effect.
  std::set<std::string> rest(asked.begin(), asked.end());
  for (const auto& d : done)
    rest.erase(d);
  return {rest.begin(), rest.end()};
}

// Puts the offending name in the message and keeps ErrUnknownRole beneath it as the error being
// wrapped.
lib::Error unknownRole(std::string_view name) {
  return lib::wrap("role \"" + std::string(name) + "\"", ErrUnknownRole);
}

}  // namespace

// The count is a subquery rather than a join, so a role nobody holds is listed too, with 0
// members.
lib::Result<std::vector<Role>> Store::listRoles(const lib::Context& ctx) const {
  auto rows = pool_->query(ctx,
                           "SELECT r.name, (SELECT count(*) FROM user_roles ur WHERE"
                           " ur.role_id = r.id) FROM roles r ORDER BY r.name");
  if (!rows) return lib::failWrap("list roles", rows.error());
  std::vector<Role> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows)
    out.push_back(Role{.Name = row.text(0), .members = row.int64(1)});
  return out;
}

lib::Status Store::createRole(const lib::Context& ctx, std::string_view name) const {
  auto r = pool_->exec(ctx, "INSERT INTO roles (name) VALUES ($1)", {name});
  if (!r) {
    // Here the violated constraint can be read as the name being taken, as the insert supplies
    // nothing else.
    if (isUniqueViolation(r.error())) return lib::fail(ErrRoleExists);
    return lib::failWrap("insert role", r.error());
  }
  return {};
}

// Runs as one transaction in a fixed order: lock kept if it is at stake, check all names, grant,
// remove, read what is held, test for the last holder, then call also. An error from any step is
// returned in place of the change, so the caller gets no half-filled lists.
lib::Result<RoleChange> Store::changeRoles(
    const lib::Context& ctx, std::int64_t userID, const std::vector<std::string>& add,
    const std::vector<std::string>& remove, std::string_view kept,
    const std::function<lib::Status(lib::pg::Tx&, const RoleChange&)>& also) const {
  RoleChange change;
  // The extra lock and the holder count are needed just when kept is among the roles to remove;
  // other calls skip both.
  const bool guarded =
      !kept.empty() && std::find(remove.begin(), remove.end(), kept) != remove.end();
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    if (guarded) {
      // Taken before anything else and held to the commit: a second removal of kept waits here,
      // then counts the holders this one left. Grants (FOR KEY SHARE) do not wait for it.
      auto lock = tx.exec("SELECT 1 FROM roles WHERE name = $1 FOR NO KEY UPDATE", {kept});
      if (!lock) return lib::failWrap("lock role", lock.error());
    }
    // Names to remove are checked as strictly as names to add. Duplicates do no harm, as both ANY
    // and the search below accept them.
    std::vector<std::string> requested = add;
    requested.insert(requested.end(), remove.begin(), remove.end());
    // Locked until the commit: a role cannot be removed between this check and the grant.
    auto found = tx.query("SELECT name FROM roles WHERE name = ANY($1::text[]) FOR KEY SHARE",
                          {lib::pg::Param::textArray(requested)});
    if (!found) return lib::failWrap("find roles", found.error());
    std::vector<std::string> existing = names(*found);
    for (const auto& n : requested) {
      // Stops at the first unknown name, additions before removals, and before any grant or
      // removal has been made.
      if (!std::binary_search(existing.begin(), existing.end(), n)) {
        return lib::fail(unknownRole(n));
      }
    }
    // With ON CONFLICT DO NOTHING, RETURNING lists just the rows really inserted. That is how
    // roles newly granted are told from those already held.
    auto granted = tx.query(
        "WITH ins AS (INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles"
        " WHERE name = ANY($2::text[]) ON CONFLICT DO NOTHING RETURNING role_id)"
        " SELECT r.name FROM ins JOIN roles r ON r.id = ins.role_id",
        {userID, lib::pg::Param::textArray(add)});
    if (!granted) return lib::failWrap("grant roles", granted.error());
    // Removal comes after the grant and sees its rows, so a role named in both lists ends up not
    // held: for a member without it, add {a} and remove {a} report a as granted and as removed,
    // and held lacks it.
    auto removed = tx.query(
        "DELETE FROM user_roles ur USING roles r WHERE ur.user_id = $1 AND ur.role_id = r.id"
        " AND r.name = ANY($2::text[]) RETURNING r.name",
        {userID, lib::pg::Param::textArray(remove)});
    if (!removed) return lib::failWrap("remove roles", removed.error());
    // Read after both changes, so held is the final set, including roles this call did not touch.
    auto held = tx.query(
        "SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1",
        {userID});
    if (!held) return lib::failWrap("list roles", held.error());
    change.granted = names(*granted);
    // Whatever was asked for and not inserted must have been held before, because unknown names
    // have been turned away by now. The same reasoning gives notHeld for the removals.
    change.alreadyHeld = leftOut(add, change.granted);
    change.removed = names(*removed);
    change.notHeld = leftOut(remove, change.removed);
    change.held = names(*held);
    // Counted only if the member really lost kept. Otherwise a role that had no holders to begin
    // with would fail a request that took nothing away.
    if (guarded &&
        std::find(change.removed.begin(), change.removed.end(), kept) != change.removed.end()) {
      auto left = tx.queryRow(
          "SELECT count(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE r.name = $1",
          {kept});
      if (!left) return lib::failWrap("count holders", left.error());
      // The count sees this transaction's own delete, so zero means the member was the last
      // holder; the error then fails the transaction instead of letting it commit.
      if (left->int64(0) == 0) return lib::fail(ErrLastHolder);
    }
    // Runs last, with the complete lists and inside the same transaction, so what it writes stands
    // or falls with the role change. It is called without a test, so the caller must pass a real
    // function.
    return also(tx, change);
  });
  if (!st) return lib::fail(st.error());
  return change;
}

// Success has two forms: removed is true when the role is gone, and false when members hold it and
// force was not given. In both, holders lists who had it, so the caller can show whom the removal
// would affect.
lib::Result<RoleRemoval> Store::removeRole(
    const lib::Context& ctx, std::string_view name, bool force,
    const std::function<lib::Status(lib::pg::Tx&, const RoleRemoval&)>& also) const {
  RoleRemoval removal;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    // FOR UPDATE waits for the grants in flight, which hold the role FOR KEY SHARE until they
    // commit, and holds off new ones: the holders counted next are all there will be.
    auto role = tx.query("SELECT id FROM roles WHERE name = $1 FOR UPDATE", {name});
    if (!role) return lib::failWrap("find role", role.error());
    // The row is needed for its lock as well as its id; without one there is nothing to hold and
    // the name is reported as unknown.
    if (role->rows.empty()) return lib::fail(unknownRole(name));
    std::int64_t id = role->rows[0].int64(0);
    auto holders =
        tx.query("SELECT user_id FROM user_roles WHERE role_id = $1 ORDER BY user_id", {id});
    if (!holders) return lib::failWrap("list holders", holders.error());
    for (const auto& row : holders->rows)
      removal.holders.push_back(row.int64(0));
    // Not an error: the transaction ends having changed nothing, and also is not called. With
    // holders 4 and 9 and no force, the result is those two ids and removed false.
    if (!removal.holders.empty() && !force) return {};
    auto gone = tx.exec("DELETE FROM roles WHERE id = $1", {id});
    if (!gone) return lib::failWrap("delete role", gone.error());
    // Set before also runs, so that it sees the removal as done.
    removal.removed = true;
    return also(tx, removal);
  });
  if (!st) return lib::fail(st.error());
  return removal;
}

namespace {

// Ends after the alias u so that callers can add their own WHERE, and summaryFromRow reads the
// columns by position, 0 to 8. Passkeys and roles come from subqueries because joins would
// multiply the rows: 2 passkeys and 3 roles would make 6 rows for one member.
constexpr const char* kSummarySQL =
    "SELECT u.id, u.email, u.username, u.status,"
    " (SELECT count(*) FROM webauthn_credentials c WHERE c.user_id = u.id),"
    " EXISTS (SELECT 1 FROM totp_secrets t WHERE t.user_id = u.id AND t.verified),"
    " u.last_login_at, ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id"
    " WHERE ur.user_id = u.id ORDER BY r.name), u.created_at FROM users u";

Summary summaryFromRow(const lib::pg::Row& row) {
  Summary s{
      .ID = row.int64(0),
      .Email = row.text(1),
      .Username = row.text(2),
      .Status = storedMemberStatus(row.text(3)),
      .passkeys = row.int64(4),
      .authenticatorApp = row.boolean(5),
      .lastLoginAt = std::nullopt,
      .Roles = row.textArray(7),
      .CreatedAt = row.time(8),
  };
  // NULL means no sign-in has been recorded; lastLoginAt then stays empty instead of holding some
  // made-up time.
  if (!row.isNull(6)) s.lastLoginAt = row.time(6);
  return s;
}

}  // namespace

lib::Result<std::vector<Summary>> Store::list(const lib::Context& ctx,
                                              std::optional<MemberStatus> status) const {
  // One statement serves both cases: without a status the first half of the OR is true for each
  // row, so all members are listed. The cast gives the parameter a type where it is compared with
  // a bare literal.
  auto rows = pool_->query(
      ctx, std::string(kSummarySQL) + " WHERE $1::text = '' OR u.status = $1 ORDER BY u.id",
      {status ? statusText(*status) : std::string_view()});
  if (!rows) return lib::failWrap("list users", rows.error());
  std::vector<Summary> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows)
    out.push_back(summaryFromRow(row));
  return out;
}

lib::Result<Summary> Store::summaryOf(const lib::Context& ctx, std::int64_t id) const {
  auto row = pool_->queryRow(ctx, std::string(kSummarySQL) + " WHERE u.id = $1", {id});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("get user summary", row.error());
  }
  return summaryFromRow(*row);
}

namespace {

// The right-hand sides read the row before the update, so suspended_from receives the earlier
// status. The guard matters when suspending twice: without it the second run would record
// 'suspended' as the earlier status, and reactivating would bring the member back to that.
constexpr std::string_view kSuspend =
    "UPDATE users SET suspended_from = status, status = 'suspended'"
    " WHERE id = $1 AND status <> 'suspended'";
// An account suspended before its earlier status was kept counts as active.
constexpr std::string_view kReactivate =
    "UPDATE users SET status = COALESCE(suspended_from, 'active'),"
    " suspended_from = NULL WHERE id = $1 AND status = 'suspended' RETURNING status";

// No row means the member does not exist or is not suspended; both give an empty optional rather
// than an error. Otherwise the value is the status restored: a member suspended while pending
// returns as pending.
lib::Result<std::optional<MemberStatus>> reactivated(lib::Result<lib::pg::Row> row) {
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return std::optional<MemberStatus>();
    return lib::failWrap("reactivate user", row.error());
  }
  return std::optional(storedMemberStatus(row->text(0)));
}

// A prefix for LIKE: its own %, _ and \ match only themselves.
std::string likePrefix(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char c : prefix) {
    // Backslash is LIKE's default escape character, so it has to be escaped itself. "a_b" becomes
    // "a\_b%", which matches "a_bc" but not "axbc".
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

// False means nothing changed, because the member was already suspended or does not exist.
// Sessions already open are not touched by this statement.
lib::Result<bool> Store::suspend(const lib::Context& ctx, std::int64_t id) const {
  auto r = pool_->exec(ctx, kSuspend, {id});
  if (!r) return lib::failWrap("suspend user", r.error());
  return *r > 0;
}

lib::Result<std::optional<MemberStatus>> Store::reactivate(const lib::Context& ctx,
                                                           std::int64_t id) const {
  return reactivated(pool_->queryRow(ctx, kReactivate, {id}));
}

// Call it before the transaction's other work on the member. The lock lasts until the transaction
// ends, so the status returned cannot be changed by anyone else in the meantime.
lib::Result<MemberStatus> Store::heldStatus(lib::pg::Tx& tx, std::int64_t id) {
  // NO KEY UPDATE, as the status's own update takes: two operations on one member run one after
  // the other instead of deadlocking, and a session being issued waits (or is waited for).
  auto row = tx.queryRow("SELECT status FROM users WHERE id = $1 FOR NO KEY UPDATE", {id});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("hold user", row.error());
  }
  return storedMemberStatus(row->text(0));
}

// Runs the same statement as the pool overload, so the guard against suspending twice holds here
// too; the change takes effect with the caller's commit.
lib::Result<bool> Store::suspend(lib::pg::Tx& tx, std::int64_t id) {
  auto r = tx.exec(kSuspend, {id});
  if (!r) return lib::failWrap("suspend user", r.error());
  return *r > 0;
}

lib::Result<std::optional<MemberStatus>> Store::reactivate(lib::pg::Tx& tx, std::int64_t id) {
  return reactivated(tx.queryRow(kReactivate, {id}));
}

lib::Result<std::vector<Summary>> Store::search(const lib::Context& ctx, const Search& q) const {
  // Parameterised throughout; only the filters set take part, so each combination is planned
  // for its own indexes. Keyed on the id: members added meanwhile land after the cursor.
  std::string sql = std::string(kSummarySQL) + " WHERE true";
  lib::pg::Params params;
  // Adds one condition and its value together, so numbers and parameters cannot drift apart. With
  // prefix and role set, the prefix is $1, used twice, the role is $2 and the limit is $3.
  auto add = [&](std::string_view cond, lib::pg::Param p) {
    params.push_back(std::move(p));
    std::string c(cond);
    // Taken after the push, so the new size is this parameter's own number; PostgreSQL counts from
    // 1.
    std::string n = "$" + std::to_string(params.size());
    // Every ? in the condition gets the same number, because one call binds one value. The search
    // can restart from the beginning each time, as the replacement contains no ?. A condition must
    // therefore not use ? for anything else.
    for (std::size_t at = c.find('?'); at != std::string::npos; at = c.find('?'))
      c.replace(at, 1, n);
    sql += " AND " + c;
  };
  if (!q.prefix.empty()) {
    // Both sides are lowered so that case does not matter. Escaping happens before the value is
    // bound, so a typed % is searched for as a character.
    add("(lower(u.email) LIKE lower(?) OR lower(u.username) LIKE lower(?))", likePrefix(q.prefix));
  }
  if (q.status) add("u.status = ?", statusText(*q.status));
  if (!q.role.empty()) {
    add("EXISTS (SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id"
        " WHERE ur.user_id = u.id AND r.name = ?)",
        q.role);
  }
  // Strictly greater, so passing the last id of one page starts the next without repeating it.
  // Ordering by the same id is what makes this work.
  if (q.after) add("u.id > ?", *q.after);
  // Pushed last and without add, since it belongs to LIMIT and is not a condition; its number is
  // again the size after the push.
  params.push_back(q.limit);
  sql += " ORDER BY u.id LIMIT $" + std::to_string(params.size());
  auto rows = pool_->query(ctx, sql, params);
  if (!rows) return lib::failWrap("search users", rows.error());
  std::vector<Summary> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows)
    out.push_back(summaryFromRow(row));
  return out;
}

// The three numbers come from one statement and so describe the same moment. A status other than
// these three would be counted in none of them.
lib::Result<StatusCounts> Store::countByStatus(const lib::Context& ctx) const {
  auto row = pool_->queryRow(ctx,
                             "SELECT count(*) FILTER (WHERE status = 'active'),"
                             " count(*) FILTER (WHERE status = 'pending'),"
                             " count(*) FILTER (WHERE status = 'suspended') FROM users");
  if (!row) return lib::failWrap("count users", row.error());
  return StatusCounts{
      .active = row->int64(0), .pending = row->int64(1), .suspended = row->int64(2)};
}

// Passkeys created at the same instant are ordered by id, which keeps the list stable between
// calls.
lib::Result<std::vector<Passkey>> Store::listPasskeys(const lib::Context& ctx,
                                                      std::int64_t userID) const {
  auto rows = pool_->query(ctx,
                           "SELECT id, aaguid, created_at, last_used_at FROM webauthn_credentials"
                           " WHERE user_id = $1 ORDER BY created_at, id",
                           {userID});
  if (!rows) return lib::failWrap("list passkeys", rows.error());
  std::vector<Passkey> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    Passkey p{.ID = row.bytes(0),
              .AAGUID = row.bytes(1),
              .CreatedAt = row.time(2),
              .lastUsedAt = std::nullopt};
    // NULL marks a passkey with no recorded use; UpdateCredential is what sets the time.
    if (!row.isNull(3)) p.lastUsedAt = row.time(3);
    out.push_back(std::move(p));
  }
  return out;
}

// Searches across all members, unlike the calls that take a userID, so the answer says whose
// passkey it is and not that the current member may use it.
lib::Result<std::int64_t> Store::credentialOwner(const lib::Context& ctx,
                                                 std::string_view credentialID) const {
  auto row = pool_->queryRow(ctx, "SELECT user_id FROM webauthn_credentials WHERE id = $1",
                             {lib::pg::Param::bytes(credentialID)});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("credential owner", row.error());
  }
  return row->int64(0);
}

}  // namespace auth::user

namespace auth::user {

// Returns what a WebAuthn check needs, including the public key, which the passkey lists leave
// out. There is no ORDER BY, so callers must not rely on the order.
lib::Result<std::vector<lib::webauthn::Credential>> Store::ListCredentials(
    const lib::Context& ctx, std::int64_t userID) const {
  auto rows = pool_->query(ctx,
                           "SELECT id, public_key, attestation_type, attestation_format, "
                           "sign_count, transports, aaguid, backup_eligible, backup_state FROM "
                           "webauthn_credentials WHERE user_id = $1",
                           {userID});
  if (!rows) return lib::failWrap("list credentials", rows.error());
  std::vector<lib::webauthn::Credential> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    lib::webauthn::Credential c;
    c.id = row.bytes(0);
    c.publicKey = row.bytes(1);
    c.attestationType = row.text(2);
    c.attestationFormat = row.text(3);
    // The counter is an unsigned 32-bit number, written as int64 because its upper half, up to
    // 4294967295, would not fit a signed 32-bit value. Values written by this store therefore
    // narrow back without loss.
    c.signCount = static_cast<std::uint32_t>(row.int64(4));
    // transports and aaguid may be NULL; the fields then keep their defaults.
    if (!row.isNull(5)) c.transports = row.textArray(5);
    if (!row.isNull(6)) c.aaguid = row.bytes(6);
    c.flags.backupEligible = row.boolean(7);
    c.flags.backupState = row.boolean(8);
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The ten placeholders must follow the order of credentialParams. No name or last use is given, so
// a new passkey has neither from this insert.
constexpr std::string_view kInsertCredential =
    "INSERT INTO webauthn_credentials (id, user_id, public_key, "
    "attestation_type, attestation_format, sign_count, transports, aaguid, "
    "backup_eligible, backup_state) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
    "$9, $10)";

// Shared by both AddCredential overloads so the order is kept in one place. Id, public key and
// AAGUID are binary and go as bytes; bound as text they could be misread.
lib::pg::Params credentialParams(std::int64_t userID, const lib::webauthn::Credential& c) {
  return {lib::pg::Param::bytes(c.id),
          userID,
          lib::pg::Param::bytes(c.publicKey),
          c.attestationType,
          c.attestationFormat,
          static_cast<std::int64_t>(c.signCount),
          lib::pg::Param::textArray(c.transports),
          aaguidOrNull(c.aaguid),
          c.flags.backupEligible,
          c.flags.backupState};
}

}  // namespace

// Unlike in Create, a unique violation is not turned into ErrConflict; it comes back like any
// other failure, wrapped as "insert credential".
lib::Status Store::AddCredential(const lib::Context& ctx, std::int64_t userID,
                                 const lib::webauthn::Credential& c) const {
  auto r = pool_->exec(ctx, kInsertCredential, credentialParams(userID, c));
  if (!r) return lib::failWrap("insert credential", r.error());
  return {};
}

// Inside a transaction the new passkey is already visible to activateIfReady, so enrolment can add
// it and activate the member in one commit.
lib::Status Store::AddCredential(lib::pg::Tx& tx, std::int64_t userID,
                                 const lib::webauthn::Credential& c) const {
  auto r = tx.exec(kInsertCredential, credentialParams(userID, c));
  if (!r) return lib::failWrap("insert credential", r.error());
  return {};
}

// Writes what changes when a passkey is used: the counter, the backup state and the time. The
// public key and backup eligibility stay as registered. No matching row is not reported, so
// success does not prove the passkey still exists.
lib::Status Store::UpdateCredential(const lib::Context& ctx, std::int64_t userID,
                                    const lib::webauthn::Credential& c) const {
  auto r = pool_->exec(ctx,
                       "UPDATE webauthn_credentials SET sign_count = $1, backup_state = $2, "
                       "last_used_at = now() WHERE id = $3 AND user_id = $4",
                       {static_cast<std::int64_t>(c.signCount), c.flags.backupState,
                        lib::pg::Param::bytes(c.id), userID});
  if (!r) return lib::failWrap("update credential", r.error());
  return {};
}

// Passkeys alone are counted; activateIfReady also adds a verified authenticator app.
lib::Result<std::int64_t> Store::CountCredentials(const lib::Context& ctx,
                                                  std::int64_t userID) const {
  auto row = pool_->queryRow(ctx, "SELECT COUNT(*) FROM webauthn_credentials WHERE user_id = $1",
                             {userID});
  if (!row) return lib::failWrap("count credentials", row.error());
  return row->int64(0);
}

namespace {

// Used in a SELECT and in a RETURNING clause, so a renamed passkey comes back in the same shape as
// a listed one. memberPasskeyFromRow depends on the order, 0 to 7.
constexpr std::string_view kMemberPasskeyColumns =
    "id, COALESCE(name, ''), aaguid, backup_eligible, backup_state, transports, created_at,"
    " last_used_at";

MemberPasskey memberPasskeyFromRow(const lib::pg::Row& row) {
  MemberPasskey p{.ID = row.bytes(0),
                  .Name = row.text(1),
                  .AAGUID = row.bytes(2),
                  .backupEligible = row.boolean(3),
                  .backupState = row.boolean(4),
                  .transports = {},
                  .CreatedAt = row.time(6),
                  .lastUsedAt = std::nullopt};
  // Both columns may be NULL: missing transports become an empty list and a missing last use an
  // empty optional.
  if (!row.isNull(5)) p.transports = row.textArray(5);
  if (!row.isNull(7)) p.lastUsedAt = row.time(7);
  return p;
}

}  // namespace

lib::Result<std::vector<MemberPasskey>> Store::memberPasskeys(const lib::Context& ctx,
                                                              std::int64_t userID) const {
  auto rows = pool_->query(ctx,
                           "SELECT " + std::string(kMemberPasskeyColumns) +
                               " FROM webauthn_credentials WHERE user_id = $1"
                               " ORDER BY created_at, id",
                           {userID});
  if (!rows) return lib::failWrap("list passkeys", rows.error());
  std::vector<MemberPasskey> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows)
    out.push_back(memberPasskeyFromRow(row));
  return out;
}

// The row is updated and read back in one statement, so the result already carries the new name.
// An empty optional means this member has no passkey with that id, even if someone else does.
lib::Result<std::optional<MemberPasskey>> Store::renamePasskey(const lib::Context& ctx,
                                                               std::int64_t userID,
                                                               std::string_view id,
                                                               std::string_view name) const {
  auto row = pool_->queryRow(ctx,
                             "UPDATE webauthn_credentials SET name = $3"
                             " WHERE id = $1 AND user_id = $2 RETURNING " +
                                 std::string(kMemberPasskeyColumns),
                             {lib::pg::Param::bytes(id), userID, name});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return std::optional<MemberPasskey>();
    return lib::failWrap("rename passkey", row.error());
  }
  return std::optional<MemberPasskey>(memberPasskeyFromRow(*row));
}

// The user_id condition turns a request for another member's passkey into a count of 0 rather than
// a deletion. Sessions opened with the passkey are not ended here; revokePasskeySessions of the
// session store does that within the same transaction.
lib::Result<std::int64_t> Store::removeCredential(lib::pg::Tx& tx, std::int64_t userID,
                                                  std::string_view credentialID) {
  return tx.exec("DELETE FROM webauthn_credentials WHERE id = $1 AND user_id = $2",
                 {lib::pg::Param::bytes(credentialID), userID});
}

// Gives the number of passkeys deleted, 0 if there were none. A verified authenticator app stays,
// as it lives in totp_secrets.
lib::Result<std::int64_t> Store::removeCredentials(lib::pg::Tx& tx, std::int64_t userID) {
  return tx.exec("DELETE FROM webauthn_credentials WHERE user_id = $1", {userID});
}

}  // namespace auth::user
