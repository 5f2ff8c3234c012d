#pragma once

// Guards around every route: security headers, the Origin check on state-changing methods, and
// the cap on request bodies. They never block; any thread a handler runs on.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/http/http.hpp"

namespace auth::server {

inline constexpr std::int64_t kMaxBodyBytes = 1 << 20;

lib::http::Handler securityHeaders(lib::http::Handler next);
lib::http::Middleware csrfCheck(const std::vector<std::string>& allowedOrigins);
lib::http::Middleware maxBodySize(std::int64_t maxBytes);

}  // namespace auth::server
