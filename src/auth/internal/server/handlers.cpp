#include "auth/internal/server/handlers.hpp"

#include "auth/internal/server/helpers.hpp"
#include "lib/text/text.hpp"

namespace auth::server {
namespace {

// Host part of "host:port" / "[v6]:port"; the whole text when it is not host-and-port.
std::string_view hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find(']', close + 1) == std::string_view::npos) {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return addr;  // no port, or a bare IPv6 address without brackets
  }
  return addr.substr(0, colon);
}

}  // namespace

std::string clientIP(const lib::http::Request& r) {
  std::string_view host = hostOf(r.remoteAddr);
  if (host == "127.0.0.1" || host == "::1") {
    std::string_view xff = r.header.get("X-Forwarded-For");
    if (!xff.empty()) {
      auto comma = xff.rfind(',');
      std::string_view last = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
      return std::string(lib::text::trimSpace(last));
    }
  }
  return std::string(host);
}

void healthz(lib::http::ResponseWriter& w, lib::http::Request&) {
  writeJSON(w, 200, lib::json::Object{{"status", "ok"}});
}

void favicon(lib::http::ResponseWriter& w, lib::http::Request&) { w.writeHeader(204); }

lib::http::Handler requireSession(lib::http::Handler next) {
  // Sessions are not issued yet, so nothing can pass.
  (void)next;
  return [](lib::http::ResponseWriter& w, lib::http::Request&) {
    lib::http::error(w, "unauthorized", 401);
  };
}

}  // namespace auth::server
