#include "auth/internal/session/middleware.hpp"

namespace auth::session {

namespace {

// A lookup made before the handler ran, for the cookie's id.
struct Prefetched {
  std::string id;
  lib::Result<Session> session;
};

const lib::ContextKey prefetchedKey{"session prefetched"};

// The lookup for id made ahead of the middleware, if any.
const lib::Result<Session>* prefetchedFor(const lib::Context& ctx, std::string_view id) {
  const Prefetched* p = ctx.value<Prefetched>(prefetchedKey);
  if (p == nullptr || p->id != id) return nullptr;
  return &p->session;
}

}  // namespace

lib::http::Middleware Middleware(StorePtr store, std::string key, lib::log::LoggerPtr log) {
  return [store, key, log](lib::http::Handler next) -> lib::http::Handler {
    return [store, key, log, next = std::move(next)](lib::http::ResponseWriter& w,
                                                     lib::http::Request& r) {
      auto id = IDFromRequest(r, key);
      if (!id) {
        if (!lib::is(id.error(), ErrNoSession)) {
          log->debug("invalid session cookie", {{"error", id.error()}});
        }
        next(w, r);
        return;
      }
      const lib::Result<Session>* early = prefetchedFor(r.context(), *id);
      auto s = early != nullptr ? *early : store->Get(r.context(), *id);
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
  auto id = IDFromRequest(r, key);
  if (!id) return false;
  store->GetAsync(
      r.context(), *id, [&r, id = *id, resume = std::move(resume)](lib::Result<Session> s) mutable {
        r.setContext(r.context().withValue(
            prefetchedKey, std::make_shared<const Prefetched>(Prefetched{id, std::move(s)})));
        resume();
      });
  return true;
}

bool Settled(const std::string& key, const lib::http::Request& r) {
  auto id = IDFromRequest(r, key);
  return !id || prefetchedFor(r.context(), *id) != nullptr;
}

}  // namespace auth::session
