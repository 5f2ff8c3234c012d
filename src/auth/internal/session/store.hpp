#pragma once

// Sessions in the sessions table: created unless the account is suspended, looked up (with or
// without blocking), listed and revoked. Blocks on PostgreSQL, but for GetAsync.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "auth/internal/session/session.hpp"
#include "lib/pg/pg.hpp"

namespace auth::session {

// Sessions in PostgreSQL. Rows are never deleted; Get finds only live ones.
class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // ErrSuspended, with nothing written, when the member's account is suspended. The insert holds
  // the member's row, so a suspension either lands first (and this is refused) or waits for it
  // (and its sweep of the member's sessions finds this one).
  lib::Status Create(const lib::Context& ctx, const Session& s) const;
  // ErrNotFound, unwrapped, when no live row has this id (expiry by the database's clock).
  lib::Result<Session> Get(const lib::Context& ctx, std::string_view id) const;
  // Get for callers that must not block: then gets the same answer on a database pool thread.
  void GetAsync(const lib::Context& ctx, std::string_view id,
                std::function<void(lib::Result<Session>)> then) const;
  lib::Status Revoke(const lib::Context& ctx, std::string_view id) const;
  lib::Status RevokeAllByUser(const lib::Context& ctx, std::int64_t userID) const;
  // Revokes the user's live sessions and says how many there were.
  lib::Result<std::int64_t> RevokeLiveByUser(const lib::Context& ctx, std::int64_t userID) const;
  // The user's live sessions, newest first, with their handles.
  lib::Result<std::vector<Session>> ListLive(const lib::Context& ctx, std::int64_t userID) const;
  // Revokes the user's live session with this handle; ErrNotFound when the user has none (also
  // when the handle is another user's).
  lib::Status RevokeByHandle(const lib::Context& ctx, std::int64_t userID,
                             std::string_view handle) const;
  // Revokes the user's live sessions but keepID; how many there were.
  lib::Result<std::int64_t> RevokeOthers(const lib::Context& ctx, std::int64_t userID,
                                         std::string_view keepID) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

using StorePtr = std::shared_ptr<const Store>;
inline StorePtr NewStore(std::shared_ptr<lib::pg::Pool> pool) {
  return std::make_shared<const Store>(std::move(pool));
}

}  // namespace auth::session
