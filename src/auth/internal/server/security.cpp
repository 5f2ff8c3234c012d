// Security headers, the Origin check and the body cap; see security.hpp.
#include "auth/internal/server/security.hpp"

#include <memory>
#include <unordered_set>

#include "lib/text/text.hpp"

namespace auth::server {

// The headers are set before next runs, because next may send the answer. Guards placed inside
// this one therefore carry them on their refusals too.
lib::http::Handler securityHeaders(lib::http::Handler next) {
  return [next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    auto& h = w.header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.set("X-Frame-Options", "DENY");
    h.set("Cross-Origin-Opener-Policy", "same-origin");
    h.set("Cache-Control", "no-store");
    next(w, r);
  };
}

lib::http::Middleware csrfCheck(const std::vector<std::string>& allowedOrigins) {
  auto allowed = std::make_shared<std::unordered_set<std::string>>();
  // Both sides are lowercased, so letter case in the configuration or the header cannot cause a
  // mismatch.
  for (const auto& o : allowedOrigins)
    allowed->insert(lib::text::asciiLower(o));
  return [allowed](lib::http::Handler next) -> lib::http::Handler {
    return [allowed, next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
      // These methods pass without an Origin, which browsers leave out of plain page loads. A GET
      // handler must therefore not change state.
      if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") {
        next(w, r);
        return;
      }
      std::string origin = lib::text::asciiLower(r.header.get("Origin"));
      if (origin.empty()) {
        lib::http::error(w, "missing Origin header", 403);
        return;
      }
      // The whole origin must match an entry, scheme and port included.
      if (!allowed->contains(origin)) {
        lib::http::error(w, "cross-origin request blocked", 403);
        return;
      }
      next(w, r);
    };
  };
}

lib::http::Middleware maxBodySize(std::int64_t maxBytes) {
  return [maxBytes](lib::http::Handler next) -> lib::http::Handler {
    return [maxBytes, next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
      // This only sets the limit, so it has to run before the handler reads the body.
      r.setBodyLimit(maxBytes);
      next(w, r);
    };
  };
}

}  // namespace auth::server
