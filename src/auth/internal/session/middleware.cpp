#include "auth/internal/session/middleware.hpp"

#include "auth/internal/session/session.hpp"
#include "lib/http/cookie.hpp"

namespace auth::session {

namespace {

// A lookup made before the handler ran, for the cookie as it was sent: a request carrying the
// same cookie needs neither its signature checked again nor a query.
struct Prefetched {
  std::string cookie;
  std::string id;
  lib::Result<Session> session;
};

const lib::ContextKey prefetchedKey{"session prefetched"};

// The prefetched lookup for the cookie r carries now, if any.
const Prefetched* prefetchedFor(const lib::http::Request& r) {
  const Prefetched* p = r.context().value<Prefetched>(prefetchedKey);
  if (p == nullptr) return nullptr;
  auto cookie = lib::http::cookie(r, kCookieName);
  return cookie && *cookie == p->cookie ? p : nullptr;
}

}  // namespace

lib::http::Middleware Middleware(StorePtr store, std::string key, lib::log::LoggerPtr log) {
  return [store, key, log](lib::http::Handler next) -> lib::http::Handler {
    return [store, key, log, next = std::move(next)](lib::http::ResponseWriter& w,
                                                     lib::http::Request& r) {
      const Prefetched* early = prefetchedFor(r);
      lib::Result<std::string> id = early != nullptr ? early->id : IDFromRequest(r, key);
      if (!id) {
        if (!lib::is(id.error(), ErrNoSession)) {
          log->debug("invalid session cookie", {{"error", id.error()}});
        }
        next(w, r);
        return;
      }
      auto s = early != nullptr ? early->session : store->Get(r.context(), *id);
      if (!s) {
        if (!lib::is(s.error(), ErrNotFound)) {
          log->warn("session lookup failed", {{"error", s.error()}, {"id", *id}});
        }
        ClearCookie(w);
        next(w, r);
        return;
      }
      r.setContext(WithSession(r.context(), *s));
      next(w, r);
    };
  };
}

bool Prefetch(const StorePtr& store, const std::string& key, lib::http::Request& r,
              std::function<void()> resume) {
  auto cookie = lib::http::cookie(r, kCookieName);
  if (!cookie) return false;
  auto id = ParseCookie(*cookie, key);
  if (!id) return false;
  store->GetAsync(r.context(), *id,
                  [&r, cookie = std::string(*cookie), id = *id,
                   resume = std::move(resume)](lib::Result<Session> s) mutable {
                    r.setContext(r.context().withValue(
                        prefetchedKey, std::make_shared<const Prefetched>(Prefetched{
                                           std::move(cookie), std::move(id), std::move(s)})));
                    resume();
                  });
  return true;
}

bool Settled(const std::string& key, const lib::http::Request& r) {
  return prefetchedFor(r) != nullptr || !IDFromRequest(r, key);
}

}  // namespace auth::session
