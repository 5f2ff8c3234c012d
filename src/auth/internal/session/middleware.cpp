#include "auth/internal/session/middleware.hpp"

namespace auth::session {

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
      auto s = store->Get(r.context(), *id);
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

}  // namespace auth::session
