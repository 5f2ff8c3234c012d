// The console's guard: who may see it, and what a change needs on top. On the worker pool: the
// session and the member's record are looked up here, blocking.
#include <algorithm>

#include "auth/internal/console/console.hpp"
#include "auth/internal/session/session.hpp"

namespace auth::console {
namespace {

const lib::ContextKey kAdminKey{"console admin"};

bool isChange(const lib::http::Request& r) {
  return r.method != "GET" && r.method != "HEAD";
}

// The admin behind r, or nullopt when r has no live session of an active member holding "admin".
// A lookup that fails for another reason than "not there" is logged and counts as no admin: the
// answer must not differ from anyone else's.
std::optional<Admin> findAdmin(const Deps& d, const lib::http::Request& r) {
  auto id = session::IDFromRequest(r, d.sessionKey);
  if (!id) return std::nullopt;
  auto s = d.sessions->Get(r.context(), *id);
  if (!s) {
    if (!lib::is(s.error(), session::ErrNotFound)) {
      d.log->warn("console: session lookup failed", {{"error", s.error()}});
    }
    return std::nullopt;
  }
  auto u = d.users->Get(r.context(), s->UserID);
  if (!u) {
    if (!lib::is(u.error(), user::ErrNotFound)) {
      d.log->warn("console: member lookup failed", {{"error", u.error()}});
    }
    return std::nullopt;
  }
  if (u->Status != MemberStatus::Active) return std::nullopt;
  auto roles = d.users->Roles(r.context(), s->UserID);
  if (!roles) {
    d.log->warn("console: roles lookup failed", {{"error", roles.error()}});
    return std::nullopt;
  }
  if (!*roles ||
      std::find((*roles)->begin(), (*roles)->end(), admin::kAdminRole) == (*roles)->end()) {
    return std::nullopt;
  }
  return Admin{.userID = s->UserID, .signedInAt = s->CreatedAt};
}

// One change in the admin's hourly budget; fails open when Redis does, as the account page does.
bool admitChange(const Deps& d, lib::http::ResponseWriter& w, const lib::http::Request& r,
                 std::int64_t userID) {
  if (d.changesPerHour <= 0) return true;
  auto wait = d.limiter->Allow(r.context(), "admin:change:user:" + std::to_string(userID),
                               d.changesPerHour, std::chrono::hours(1));
  if (!wait) {
    d.log->warn("console: ratelimit check failed (failing open)", {{"error", wait.error()}});
    return true;
  }
  if (wait->count() > 0) {
    d.log->info("console: rate-limited", {{"user_id", userID}, {"retry_after", *wait}});
    ratelimit::RespondLimited(w, *wait);
    return false;
  }
  return true;
}

}  // namespace

std::optional<Admin> adminFrom(const lib::Context& ctx) {
  const Admin* a = ctx.value<Admin>(kAdminKey);
  if (a == nullptr) return std::nullopt;
  return *a;
}

admin::Actor actorOf(const Deps& d, const lib::http::Request& r) {
  auto a = adminFrom(r.context());
  return admin::Actor{.userID = a ? std::optional(a->userID) : std::nullopt,
                      .IP = d.clientIP(r),
                      .UserAgent = d.userAgent(r)};
}

void notFound(lib::http::ResponseWriter& w) {
  lib::http::error(w, "404 page not found", 404);
}

lib::http::Middleware guard(std::shared_ptr<const Deps> deps) {
  return [deps](lib::http::Handler next) -> lib::http::Handler {
    return [deps, next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
      auto a = findAdmin(*deps, r);
      if (!a) return notFound(w);
      if (isChange(r)) {
        if (std::chrono::system_clock::now() - a->signedInAt > kRecentSignIn) {
          lib::http::error(w, "sign in again to continue", 403);
          return;
        }
        if (!admitChange(*deps, w, r, a->userID)) return;
      }
      r.setContext(r.context().withValue(kAdminKey, std::make_shared<const Admin>(*a)));
      next(w, r);
    };
  };
}

}  // namespace auth::console
