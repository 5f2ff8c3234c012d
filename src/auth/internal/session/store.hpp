#pragma once

// Sessions in PostgreSQL, and the one writer of the sessions table: every other store that ends
// sessions as part of its own change calls the Tx& steps below inside its transaction. Blocks on
// PostgreSQL, but for getAsync; any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "auth/internal/session/session.hpp"
#include "lib/pg/pg.hpp"

namespace auth::session {

// Rows are never deleted; Get finds only live ones.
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
  void getAsync(const lib::Context& ctx, std::string_view id,
                std::move_only_function<void(lib::Result<Session>)> then) const;
  lib::Status Revoke(const lib::Context& ctx, std::string_view id) const;
  lib::Status RevokeAllByUser(const lib::Context& ctx, std::int64_t userID) const;
  // Revokes the user's live sessions and says how many there were.
  lib::Result<std::int64_t> revokeLiveByUser(const lib::Context& ctx, std::int64_t userID) const;
  // The user's live sessions, newest first, with their handles.
  lib::Result<std::vector<Session>> listLive(const lib::Context& ctx, std::int64_t userID) const;
  // Revokes the user's live session with this handle; ErrNotFound when the user has none (also
  // when the handle is another user's).
  lib::Status revokeByHandle(const lib::Context& ctx, std::int64_t userID,
                             std::string_view handle) const;
  // How many sessions are live, everyone's.
  lib::Result<std::int64_t> countLive(const lib::Context& ctx) const;
  // Revokes the user's live sessions but keepID; how many there were.
  lib::Result<std::int64_t> revokeOthers(const lib::Context& ctx, std::int64_t userID,
                                         std::string_view keepID) const;
  // Revokes the user's sessions signed in with a code, but keepID; how many. For a replaced app,
  // whose old secret signs nobody in any more.
  lib::Result<std::int64_t> revokeOtherCodeSessions(const lib::Context& ctx, std::int64_t userID,
                                                    std::string_view keepID) const;

  // Steps of a transaction another store runs (removing a sign-in method, using a recovery
  // link), so that the sessions end with the change that ends them. They need nothing but the
  // transaction; their errors come back as the database gave them, for the caller to name the
  // step. Each counts the sessions it revoked, expired ones too unless it says live.
  //
  // The user's sessions signed in with this passkey (its raw credential id).
  static lib::Result<std::int64_t> revokePasskeySessions(lib::pg::Tx& tx, std::int64_t userID,
                                                         std::string_view credentialID);
  // The user's sessions signed in with a code.
  static lib::Result<std::int64_t> revokeCodeSessions(lib::pg::Tx& tx, std::int64_t userID);
  // The user's live sessions, however signed in.
  static lib::Result<std::int64_t> revokeLiveByUser(lib::pg::Tx& tx, std::int64_t userID);
  // The user's live session with this handle (0 or 1).
  static lib::Result<std::int64_t> revokeByHandle(lib::pg::Tx& tx, std::int64_t userID,
                                                  std::string_view handle);

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

using StorePtr = std::shared_ptr<const Store>;
inline StorePtr NewStore(std::shared_ptr<lib::pg::Pool> pool) {
  return std::make_shared<const Store>(std::move(pool));
}

}  // namespace auth::session
