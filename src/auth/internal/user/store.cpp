#include "auth/internal/user/store.hpp"

#include "lib/crypto/crypto.hpp"

namespace auth::user {
namespace {

constexpr const char* kColumns = "id, email, username, webauthn_handle, status";

User fromRow(const lib::pg::Row& row) {
  return User{
      .ID = row.int64(0),
      .Email = row.text(1),
      .Username = row.text(2),
      .WebAuthnHandle = row.bytes(3),
      .Status = row.text(4),
  };
}

lib::Result<User> getWhere(const std::shared_ptr<lib::pg::Pool>& pool, const lib::Context& ctx,
                           const char* where, lib::pg::Param arg, std::string_view prefix) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM users WHERE " + where;
  auto row = pool->queryRow(ctx, sql, {std::move(arg)});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap(prefix, row.error());
  }
  return fromRow(*row);
}

std::string randomHandle() { return lib::crypto::randomBytes(32); }

}  // namespace

bool isUniqueViolation(const lib::Error& err) { return lib::sqlstateOf(err) == "23505"; }

lib::Result<User> Store::Create(const lib::Context& ctx, std::string_view email,
                                std::string_view username) const {
  std::string handle = randomHandle();
  auto row = pool_->queryRow(
      ctx,
      std::string("INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES ($1, "
                  "$2, $3, $4) RETURNING ") +
          kColumns,
      {NormalizeEmail(email), username, normalizeCI(username), lib::pg::Param::bytes(handle)});
  if (!row) {
    if (isUniqueViolation(row.error())) return lib::fail(ErrConflict);
    return lib::failWrap("insert user", row.error());
  }
  return fromRow(*row);
}

lib::Result<User> Store::Get(const lib::Context& ctx, std::int64_t id) const {
  return getWhere(pool_, ctx, "id = $1", id, "get user");
}

lib::Result<User> Store::GetByEmail(const lib::Context& ctx, std::string_view email) const {
  return getWhere(pool_, ctx, "email = $1", NormalizeEmail(email), "get user by email");
}

lib::Result<User> Store::GetByHandle(const lib::Context& ctx, std::string_view handle) const {
  return getWhere(pool_, ctx, "webauthn_handle = $1", lib::pg::Param::bytes(handle),
                  "get user by handle");
}

lib::Status Store::SetStatus(const lib::Context& ctx, std::int64_t id,
                             std::string_view status) const {
  auto r = pool_->exec(ctx, "UPDATE users SET status = $1 WHERE id = $2", {status, id});
  if (!r) return lib::failWrap("set status", r.error());
  return {};
}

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
  if (rows->rows.empty()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  names.reserve(rows->rows.size());
  for (const auto& row : rows->rows) names.push_back(row.text(0));
  return std::optional<std::vector<std::string>>(std::move(names));
}

lib::Status Store::AssignRole(const lib::Context& ctx, std::int64_t userID,
                              std::string_view role) const {
  auto r = pool_->exec(ctx,
                       "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles"
                       " WHERE name = $2 ON CONFLICT DO NOTHING",
                       {userID, role});
  if (!r) return lib::failWrap("assign role", r.error());
  return {};
}

}  // namespace auth::user
