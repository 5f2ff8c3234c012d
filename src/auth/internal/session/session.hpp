#pragma once

// Session identifiers, the signed "sid" cookie, and the session's slot in a request context.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"
#include "lib/http/http.hpp"

namespace auth::session {

inline const lib::Sentinel ErrNoSession{"no session cookie"};
inline const lib::Sentinel ErrInvalidSignature{"invalid session signature"};
inline const lib::Sentinel ErrNotFound{"session not found"};
inline const lib::Sentinel ErrSuspended{"account suspended"};

inline constexpr std::string_view kCookieName = "sid";

struct Session {
  std::string ID;
  std::int64_t UserID = 0;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point ExpiresAt;
  std::string IP;
  std::string UserAgent;
  bool Revoked = false;
  // How the member signed in: kMethodPasskey with the passkey's raw id, or kMethodCode; empty
  // for sessions from before this was kept and for the dev route's.
  std::string method;
  std::string credentialId;
  // Names the session to its member (the account page); unrelated to ID, set by the database.
  std::string handle;
};

inline constexpr std::string_view kMethodPasskey = "passkey";
inline constexpr std::string_view kMethodCode = "totp";

// 32 random bytes as 64 lower-case hex characters.
lib::Result<std::string> GenerateID();
// HMAC-SHA256 of the identifier, lower-case hex.
std::string Sign(std::string_view id, std::string_view key);
// Hex in either case; constant-time compare; anything but the full 32 bytes fails.
bool VerifyID(std::string_view id, std::string_view sig, std::string_view key);
std::string CookieValue(std::string_view id, std::string_view key);
// How log lines name a session: the first 12 hex digits of the SHA-256 of its id. With the log
// and the signing key the id itself would be a cookie; this only lets lines about one session
// be matched with each other and with a known id.
std::string fingerprint(std::string_view id);
lib::Result<std::string> ParseCookie(std::string_view value, std::string_view key);
// The first "sid" cookie in header order, verified.
lib::Result<std::string> IDFromRequest(const lib::http::Request& r, std::string_view key);

void SetCookie(lib::http::ResponseWriter& w, std::string_view id, std::string_view key, bool secure,
               std::chrono::system_clock::time_point expires);
void ClearCookie(lib::http::ResponseWriter& w);

lib::Context WithSession(const lib::Context& ctx, const Session& s);
std::optional<Session> FromContext(const lib::Context& ctx);

}  // namespace auth::session
