#pragma once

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
