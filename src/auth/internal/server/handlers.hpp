#pragma once

#include <string>

#include "lib/http/http.hpp"

namespace auth::server {

// The client's address: the last X-Forwarded-For element when the peer is a proxy on this
// machine (exactly 127.0.0.1 or ::1), the peer's host otherwise.
std::string clientIP(const lib::http::Request& r);

void healthz(lib::http::ResponseWriter& w, lib::http::Request& r);
void favicon(lib::http::ResponseWriter& w, lib::http::Request& r);
lib::http::Handler requireSession(lib::http::Handler next);

}  // namespace auth::server
