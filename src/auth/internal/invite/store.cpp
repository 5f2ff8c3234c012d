// Invites in registration_invites: created with their roles in one transaction, found by the
// token's digest (or the token itself, in rows older than digests), used, listed and withdrawn.
// Blocks on PostgreSQL.
#include "auth/internal/invite/store.hpp"

#include <algorithm>

#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"

namespace auth::invite {

// Keeps invites under the digest of their token. create draws the token, writes only its stored
// form and returns the token itself, and Validate and Consume hash what they are given to find the
// row again. Whether an invite is pending, used, expired or revoked is worked out from its
// timestamps, by Validate in C++ and by the listings in SQL, so those rules must agree. Enrolment
// locks the invite's row until it commits, which puts it in order with a revocation.
std::string storedForm(std::string_view token) {
  return "sha256:" + lib::crypto::hexEncode(lib::crypto::sha256(token));
}

bool wellFormedToken(std::string_view token) {
  // create's 32 random bytes make 64 hexadecimal characters. A stored form is 71 characters long
  // with its prefix and fails here, so it cannot be presented as a token and match the plain
  // comparison in the queries.
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Validated Store::Validate(const lib::Context& ctx, std::string_view token) const {
  if (!wellFormedToken(token)) return {{}, lib::Error(ErrNotFound)};
  // Rows written before stored forms hold the token itself.
  auto row = pool_->queryRow(ctx,
                             "SELECT token, email, username, created_at, expires_at, consumed_at"
                             " FROM registration_invites WHERE token = $1 OR token = $2 LIMIT 1",
                             {storedForm(token), token});
  // A row without an e-mail address or a user name is answered as if there were none, before
  // either column is read below.
  if (!row || row->isNull(1) || row->isNull(2)) return {{}, lib::Error(ErrNotFound)};
  Invite inv{
      .Token = row->text(0),
      .Email = row->text(1),
      .Username = row->text(2),
      .CreatedAt = row->time(3),
      .ExpiresAt = row->time(4),
      .ConsumedAt = std::nullopt,
  };
  if (!row->isNull(5)) inv.ConsumedAt = row->time(5);
  if (inv.ConsumedAt) return {std::move(inv), lib::Error(ErrConsumed)};
  // revoked_at is not consulted: a revocation brings expires_at back to its own time, so an unused
  // invite that was revoked ends here.
  if (std::chrono::system_clock::now() > inv.ExpiresAt) {
    return {std::move(inv), lib::Error(ErrExpired)};
  }
  return {std::move(inv), std::nullopt};
}

lib::Status Store::Consume(const lib::Context& ctx, std::string_view token) const {
  // Success means only that nothing failed. A malformed, unknown, used or revoked token changes no
  // row and still returns it, so callers cannot learn from the status whether this call used the
  // invite.
  if (!wellFormedToken(token)) return {};
  auto r = pool_->exec(ctx,
                       "UPDATE registration_invites SET consumed_at = now()"
                       " WHERE (token = $1 OR token = $2) AND consumed_at IS NULL"
                       " AND revoked_at IS NULL",
                       {storedForm(token), token});
  if (!r) return lib::failWrap("consume invite", r.error());
  return {};
}

namespace {

// The roles of the invite row i, as a column of a statement reading registration_invites i.
constexpr std::string_view kRolesColumn =
    "ARRAY(SELECT r.name FROM invite_roles ir JOIN roles r ON r.id = ir.role_id"
    " WHERE ir.invite_token = i.token ORDER BY r.name)";

}  // namespace

lib::Status Store::enrol(const lib::Context& ctx, std::string_view stored, std::string_view email,
                         const std::function<lib::Status(lib::pg::Tx&, const Held&)>& enrol) const {
  // The token breaks ties between invites created at the same time, so the choice is stable.
  // Revocation is selected and not filtered on: if the newest invite is revoked, the enrolment
  // must be refused, where a filter would let an older invite take its place.
  static const std::string byEmail =
      "SELECT i.token, i.revoked_at IS NULL, " + std::string(kRolesColumn) +
      " FROM registration_invites i WHERE lower(btrim(i.email)) = lower(btrim($1))"
      " ORDER BY i.created_at DESC, i.token LIMIT 1 FOR SHARE OF i";
  static const std::string byToken = "SELECT i.token, i.revoked_at IS NULL, " +
                                     std::string(kRolesColumn) +
                                     " FROM registration_invites i WHERE i.token = $1"
                                     " FOR SHARE OF i";
  // Stays false when the row is gone or revoked. The transaction then ends successfully with
  // nothing written, and the refusal is made after it.
  bool held = false;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    // FOR SHARE makes a revocation in flight finish first and one that comes later wait for this
    // commit, by which time the account may no longer be pending.
    auto row = stored.empty() ? tx.query(byEmail, {email}) : tx.query(byToken, {stored});
    if (!row) return lib::failWrap("hold invite", row.error());
    if (row->rows.empty() || !row->rows[0].boolean(1)) return {};
    held = true;
    Held invite{.Token = row->rows[0].text(0), .Roles = row->rows[0].textArray(2)};
    if (auto e = enrol(tx, invite); !e) return e;
    // An invite consumed earlier keeps its first time, and the enrolment still succeeds, because
    // the number of changed rows is not tested.
    auto used = tx.exec(
        "UPDATE registration_invites SET consumed_at = now() WHERE token = $1"
        " AND consumed_at IS NULL",
        {row->rows[0].text(0)});
    if (!used) return lib::failWrap("consume invite", used.error());
    return {};
  });
  if (!st) return st;
  if (!held) return lib::fail(ErrRevoked);
  return {};
}

lib::Result<std::string> Store::create(lib::pg::Tx& tx, std::string_view email,
                                       std::string_view username,
                                       std::chrono::system_clock::time_point created,
                                       std::chrono::system_clock::duration validFor,
                                       const std::vector<std::string>& roles) {
  // The caller gets this text; both inserts below use its stored form, which must be the same in
  // each for the roles to be found with their invite.
  std::string token = lib::crypto::hexEncode(lib::crypto::randomBytes(32));
  auto expires = created + validFor;
  if (!roles.empty()) {
    // Locked until the commit: a role cannot be removed between this check and the insert.
    auto found = tx.query("SELECT name FROM roles WHERE name = ANY($1::text[]) FOR KEY SHARE",
                          {lib::pg::Param::textArray(roles)});
    if (!found) return lib::fail(found.error());
    // The query passes over unknown names without an error, so each name asked for is looked up
    // among the rows. The caller's order decides which one the error reports.
    for (const auto& name : roles) {
      auto& rows = found->rows;
      if (std::none_of(rows.begin(), rows.end(), [&](auto& r) { return r.text(0) == name; })) {
        return lib::fail(lib::wrap("role \"" + name + "\"", ErrUnknownRole));
      }
    }
  }
  auto r = tx.exec(
      "INSERT INTO registration_invites (token, email, username, created_at, expires_at)"
      " VALUES ($1, $2, $3, $4, $5)",
      {storedForm(token), email, username, lib::text::timestampUTC(created),
       lib::text::timestampUTC(expires)});
  if (!r) return lib::fail(r.error());
  if (roles.empty()) return token;
  // ANY is tested once for each role row, so a name given twice still selects its role once.
  auto given = tx.exec(
      "INSERT INTO invite_roles (invite_token, role_id) SELECT $1, id FROM roles"
      " WHERE name = ANY($2::text[]) ON CONFLICT DO NOTHING",
      {storedForm(token), lib::pg::Param::textArray(roles)});
  if (!given) return lib::fail(given.error());
  return token;
}

lib::Result<std::string> Store::Create(const lib::Context& ctx, std::string_view email,
                                       std::string_view username,
                                       std::chrono::system_clock::duration validFor,
                                       const std::vector<std::string>& roles) const {
  // Filled inside the transaction but returned only after that has succeeded, so a token whose row
  // was rolled back is not handed out.
  std::string token;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    auto made = create(tx, email, username, std::chrono::system_clock::now(), validFor, roles);
    if (!made) return lib::fail(made.error());
    token = std::move(*made);
    return {};
  });
  if (!st) {
    // This error already names the role, so it passes unchanged; the others get the name of the
    // step.
    if (lib::is(st.error(), ErrUnknownRole)) return lib::fail(st.error());
    return lib::failWrap("insert invite", st.error());
  }
  return token;
}

namespace {

// The listing's columns of registration_invites i, the state (as State's order) among them.
const std::string kListedColumns =
    "i.id, CASE WHEN i.revoked_at IS NOT NULL THEN 3 WHEN i.consumed_at IS NOT NULL THEN 1"
    " WHEN i.expires_at <= now() THEN 2 ELSE 0 END, i.token, i.email, i.username, i.created_at,"
    " i.expires_at, i.consumed_at, i.revoked_at, " +
    std::string(kRolesColumn);

// The condition each state's invites meet, as the CASE above decides it.
std::string_view stateCondition(State s) {
  // Each condition repeats the exclusions of the CASE's earlier branches, so an invite revoked
  // after use counts as Revoked and not as Used. The two must change together, or a page filtered
  // by one state would show rows labelled with another.
  switch (s) {
    case State::Revoked:
      return "i.revoked_at IS NOT NULL";
    case State::Used:
      return "i.revoked_at IS NULL AND i.consumed_at IS NOT NULL";
    case State::Expired:
      return "i.revoked_at IS NULL AND i.consumed_at IS NULL AND i.expires_at <= now()";
    case State::Pending:
      break;
  }
  return "i.revoked_at IS NULL AND i.consumed_at IS NULL AND i.expires_at > now()";
}

// The indexes follow the order of kListedColumns. The CASE's number is cast straight to State, so
// reordering that enum would mislabel rows: 0 must stay Pending and 3 Revoked.
Listed listedFromRow(const lib::pg::Row& row) {
  Listed l{.ID = row.int64(0),
           .state = static_cast<State>(row.int64(1)),
           .invite = {.Token = row.text(2),
                      .Email = row.text(3),
                      .Username = row.text(4),
                      .CreatedAt = row.time(5),
                      .ExpiresAt = row.time(6),
                      .ConsumedAt = std::nullopt},
           .revokedAt = std::nullopt,
           .Roles = row.textArray(9)};
  if (!row.isNull(7)) l.invite.ConsumedAt = row.time(7);
  if (!row.isNull(8)) l.revokedAt = row.time(8);
  return l;
}

// Takes the query's result with its error, so that list and page fail in the same words.
lib::Result<std::vector<Listed>> listedRows(lib::Result<lib::pg::Rows> rows) {
  if (!rows) return lib::failWrap("list invites", rows.error());
  std::vector<Listed> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows)
    out.push_back(listedFromRow(row));
  return out;
}

}  // namespace

lib::Result<std::vector<Listed>> Store::list(const lib::Context& ctx, bool pendingOnly) const {
  // With pendingOnly false, the first half of the condition holds for every row. With it true,
  // revoked_at needs no test, since a revoked invite's expiry is no longer ahead.
  static const std::string sql =
      "SELECT " + kListedColumns +
      " FROM registration_invites i WHERE NOT $1::boolean OR"
      " (i.consumed_at IS NULL AND i.expires_at > now()) ORDER BY i.created_at, i.token";
  return listedRows(pool_->query(ctx, sql, {pendingOnly}));
}

lib::Result<std::vector<Listed>> Store::page(const lib::Context& ctx, std::optional<State> state,
                                             std::optional<std::int64_t> after, int limit) const {
  // The last id of one page, passed as after, starts the next: after 40, the first row is the
  // lowest id above 40. With no cursor the walk starts above 0. Only fixed text is joined into the
  // statement; the values travel as parameters.
  std::string sql = "SELECT " + kListedColumns + " FROM registration_invites i WHERE i.id > $1";
  if (state) sql += " AND " + std::string(stateCondition(*state));
  sql += " ORDER BY i.id LIMIT $2";
  return listedRows(pool_->query(ctx, sql, {after.value_or(0), limit}));
}

lib::Result<std::int64_t> Store::countPending(const lib::Context& ctx) const {
  // Shares page's condition for Pending, so the count and that listing follow one rule.
  auto row = pool_->queryRow(ctx, "SELECT count(*) FROM registration_invites i WHERE " +
                                      std::string(stateCondition(State::Pending)));
  if (!row) return lib::failWrap("count invites", row.error());
  return row->int64(0);
}

namespace {
// now() is fixed within a transaction, so both columns get the same time, and a revocation begun
// afterwards no longer finds the expiry ahead and leaves the row out of its count. A used invite
// is included only while its account is pending; after that, withdrawing it would stop nothing.
// The match on users takes u.email as it stands, so it relies on addresses being held there
// trimmed and in lower case.
constexpr std::string_view kRevoke =
    "UPDATE registration_invites i SET revoked_at = now(),"
    " expires_at = LEAST(expires_at, now())"
    " WHERE lower(btrim(i.email)) = lower(btrim($1)) AND i.expires_at > now()"
    " AND (i.consumed_at IS NULL OR EXISTS (SELECT 1 FROM users u"
    " WHERE u.email = lower(btrim(i.email)) AND u.status = 'pending'))";
}  // namespace

// The result is the number of rows the update changed, and 0 is a success, not an error.
lib::Result<std::int64_t> Store::Revoke(const lib::Context& ctx, std::string_view email) const {
  auto r = pool_->exec(ctx, kRevoke, {email});
  if (!r) return lib::failWrap("revoke invites", r.error());
  return *r;
}

// Runs in the caller's transaction, so the withdrawal takes effect only if that commits, and the
// recorded time is when that transaction began.
lib::Result<std::int64_t> Store::revoke(lib::pg::Tx& tx, std::string_view email) {
  auto r = tx.exec(kRevoke, {email});
  if (!r) return lib::failWrap("revoke invites", r.error());
  return *r;
}

}  // namespace auth::invite
