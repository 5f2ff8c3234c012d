// POST /debug/session, dev only: a session for the user id in the body, without signing in.
#include "auth/internal/server/debug.hpp"

#include "auth/internal/server/helpers.hpp"

namespace auth::server {

void debugHandler::createSession(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  // Tested on each request before the body is read, so outside dev the route answers 404 even
  // where it is mounted.
  if (!cfg.IsDev()) {
    lib::http::error(w, "not available", 404);
    return;
  }
  std::int64_t userID = 0;
  auto body = r.readBody();
  if (!body ||
      !lib::json::decode(*body, [&](lib::json::Fields& f) { f.field("user_id", userID); })) {
    lib::http::error(w, "invalid body", 400);
    return;
  }
  // The account is looked up first so that no session is issued for an id without a user. Only
  // ErrNotFound becomes a 404; other failures are logged and answered 500.
  auto u = users->Get(r.context(), userID);
  if (!u) {
    if (lib::is(u.error(), user::ErrNotFound)) {
      lib::http::error(w, "user not found", 404);
    } else {
      log->error("debug: user lookup failed", {{"error", u.error()}, {"user_id", userID}});
      lib::http::error(w, "internal server error", 500);
    }
    return;
  }
  auto id = issueSession(w, r, *sessions, *log, userID, cfg);
  if (!id) return;
  // The log gets the fingerprint, because the full id returned in the body is what identifies the
  // session.
  log->info("debug: session issued",
            {{"user_id", userID}, {"session_id", session::fingerprint(*id)}});
  writeJSON(w, 201, lib::json::Object{{"session_id", *id}, {"user_id", userID}});
}

}  // namespace auth::server
