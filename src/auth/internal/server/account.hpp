#pragma once

// The account page and its API: a member's own passkeys, authenticator app, sessions and recent
// activity. Every handler runs on the worker pool behind the session check, and touches only
// the signed-in member's rows.

#include <chrono>
#include <memory>

#include "auth/internal/account/store.hpp"
#include "auth/internal/audit/store.hpp"
#include "auth/internal/server/auth.hpp"
#include "lib/http/http.hpp"

namespace auth::server {

// Adding or removing a sign-in method needs a session issued this recently.
inline constexpr std::chrono::minutes kRecentSignIn{10};
// Events shown as recent activity.
inline constexpr int kActivityEvents = 50;
// A passkey name's length in characters, after trimming.
inline constexpr std::size_t kMaxPasskeyName = 64;

struct AccountHandler {
  std::shared_ptr<const authHandler> auth;  // the stores, budgets and settings of sign-in
  account::StorePtr accounts;
  std::shared_ptr<const audit::Store> events;

  void overview(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void passkeyBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void passkeyFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void passkeyRename(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void passkeyRemove(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void totpBegin(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void totpFinish(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void totpRemove(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void revokeSession(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void revokeOtherSessions(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

// The page itself for a signed-in member (the session middleware runs first); a visitor without
// a session is sent to the login page, as the launcher does.
lib::http::Handler accountPage(lib::http::Handler page);

}  // namespace auth::server
