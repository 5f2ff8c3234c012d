#include "auth/internal/server/helpers.hpp"

#include <chrono>

#include "auth/internal/server/handlers.hpp"
#include "auth/internal/session/session.hpp"

namespace auth::server {

void writeJSON(lib::http::ResponseWriter& w, int status, const lib::json::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  auto text = lib::json::write(v);
  if (!text) return;
  text->push_back('\n');
  w.write(*text);
}

std::optional<std::string> issueSession(lib::http::ResponseWriter& w, lib::http::Request& r,
                                        const session::Store& sessions,
                                        const lib::log::Logger& log, std::int64_t userID,
                                        const config::Config& cfg) {
  auto id = session::GenerateID();
  if (!id) {
    lib::http::error(w, "internal server error", 500);
    return std::nullopt;
  }
  auto now = std::chrono::system_clock::now();
  auto expires = now + cfg.SessionTTL;
  session::Session s{
      .ID = *id,
      .UserID = userID,
      .CreatedAt = now,
      .ExpiresAt = expires,
      .IP = clientIP(r),
      .UserAgent = std::string(r.header.get("User-Agent")),
  };
  if (auto st = sessions.Create(r.context(), s); !st) {
    log.error("session create failed", {{"error", st.error()}});
    lib::http::error(w, "internal server error", 500);
    return std::nullopt;
  }
  session::SetCookie(w, *id, cfg.SessionHMACKey, cfg.CookieSecure(), expires);
  return *id;
}

audit::Event auditEvent(const lib::http::Request& r, std::string_view type, std::int64_t userID,
                        bool ok, std::string_view detail) {
  return audit::Event{
      .UserID = userID,
      .Type = std::string(type),
      .OK = ok,
      .Detail = std::string(detail),
      .IP = clientIP(r),
      .UserAgent = std::string(r.header.get("User-Agent")),
  };
}

}  // namespace auth::server
