#pragma once

// The admin console's HTTP side: the guard in front of every /admin route, the JSON API over the
// operator's operations (auth::admin::Operator, the same door `site members` uses), the audit
// download and the overview's chart. Every handler runs on the worker pool, behind the guard;
// the operations block on PostgreSQL there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/admin.hpp"
#include "auth/internal/ratelimit/ratelimit.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace auth::console {

// A change (anything but GET and HEAD) needs a session issued this recently.
inline constexpr std::chrono::minutes kRecentSignIn{10};
// Rows of one page of the listings.
inline constexpr int kMembersPage = 50;
inline constexpr int kInvitesPage = 50;
inline constexpr int kAuditPage = 100;
// Events of a member's page.
inline constexpr int kMemberEvents = 50;

// What the console takes from the auth side's server: its stores and settings, and the way the
// server reads a request's address and browser, so that the console's audit rows name them as
// every other auth event does.
struct Deps {
  std::shared_ptr<const admin::Operator> op;
  session::StorePtr sessions;
  user::StorePtr users;
  ratelimit::LimiterPtr limiter;
  lib::log::LoggerPtr log;
  std::string sessionKey;
  // The site's public origin (the first of AUTH_WEBAUTHN_RP_ORIGINS): what invite and recovery
  // links start with, whatever Host the request named.
  std::string origin;
  std::int64_t changesPerHour = 120;  // per admin; 0 or less: no budget
  std::function<std::string(const lib::http::Request&)> clientIP;
  std::function<std::string(const lib::http::Request&)> userAgent;
};

// The admin the guard let through, in the request's context.
struct Admin {
  std::int64_t userID = 0;
  std::chrono::system_clock::time_point signedInAt;  // the session's creation
};
std::optional<Admin> adminFrom(const lib::Context& ctx);
// Who a change names as its actor: the admin, with the request's address and browser as the auth
// side's other audit events take them.
admin::Actor actorOf(const Deps& d, const lib::http::Request& r);

// The unknown path's answer: 404 "404 page not found", as the router gives it.
void notFound(lib::http::ResponseWriter& w);

// Lets through only a signed-in, active member holding "admin"; everyone else gets notFound,
// so the console's existence does not leak. A change also needs a recent sign-in (else 403
// "sign in again to continue") and a place in the admin's hourly budget of changes (else 429
// with Retry-After, as the account page's changes).
lib::http::Middleware guard(std::shared_ptr<const Deps> deps);

// The API. Errors are plain-text answers, successes JSON objects.
struct Console {
  std::shared_ptr<const Deps> deps;

  void overview(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void members(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void member(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void suspend(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void reactivate(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void signOut(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void endSession(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void recover(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void roles(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void invites(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void createInvite(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void revokeInvites(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void audit(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  // GET /admin/audit.csv: the filtered events, written as eachEvent reads them.
  void auditCsv(lib::http::ResponseWriter& w, lib::http::Request& r) const;

  // What fills the overview page's __CHART__: the sign-ins and failed attempts of the last 30
  // days as an SVG bar chart.
  lib::Result<std::string> chart(lib::http::Request& r) const;
};

}  // namespace auth::console
