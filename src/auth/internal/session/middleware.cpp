// The session middleware and its prefetch: what Prefetch found is kept in the request's context
// for the middleware to take. The middleware blocks on PostgreSQL only when nothing was
// prefetched.
#include "auth/internal/session/middleware.hpp"

#include <memory>
#include <optional>

#include "auth/internal/session/session.hpp"

namespace auth::session {

namespace {

// What Prefetch found for one request: its cookie, parsed and verified, and the lookup made for
// it, so that the middleware does neither again.
struct Prefetched {
  const lib::http::Request* request;
  lib::Result<std::string> id;
  std::optional<lib::Result<Session>> session;  // none when id failed
};

const lib::ContextKey kPrefetchedKey{"session prefetched"};

// Prefetch's findings for r itself; a context handed on to another request does not carry them.
const Prefetched* prefetchedFor(const lib::http::Request& r) {
  const Prefetched* p = r.context().value<Prefetched>(kPrefetchedKey);
  return p != nullptr && p->request == &r ? p : nullptr;
}

void keep(lib::http::Request& r, Prefetched p) {
  r.setContext(
      r.context().withValue(kPrefetchedKey, std::make_shared<const Prefetched>(std::move(p))));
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
      auto s = early != nullptr ? *early->session : store->Get(r.context(), *id);
      if (!s) {
        if (!lib::is(s.error(), ErrNotFound)) {
          log->warn("session lookup failed", {{"error", s.error()}, {"id", fingerprint(*id)}});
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

bool prefetch(const StorePtr& store, const std::string& key, lib::http::Request& r,
              lib::http::Resume resume, AfterPrefetch then) {
  auto id = IDFromRequest(r, key);
  if (!id) {
    keep(r, Prefetched{.request = &r, .id = std::move(id)});
    return false;
  }
  store->getAsync(
      r.context(), *id,
      [&r, id = *id, resume = std::move(resume),
       then = std::move(then)](lib::Result<Session> s) mutable {
        const std::optional<std::int64_t> userID = s ? std::optional(s->UserID) : std::nullopt;
        keep(r, Prefetched{.request = &r, .id = std::move(id), .session = std::move(s)});
        if (userID && then) {
          then(r, *userID, std::move(resume));
        } else {
          std::move(resume)();
        }
      });
  return true;
}

}  // namespace auth::session
