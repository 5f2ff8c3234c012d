// Session ids, their HMAC-signed cookie and the session's context slot. No I/O; any thread.
#include "auth/internal/session/session.hpp"

#include <memory>

#include "lib/crypto/crypto.hpp"
#include "lib/http/cookie.hpp"
#include "lib/http/http_date.hpp"

namespace auth::session {
namespace {

// Private to this unit: nothing else can set or read the slot.
const lib::ContextKey kSessionKey{"session"};

}  // namespace

// 32 bytes become 64 hex digits. Hex contains no '.', which ParseCookie relies on to find the end
// of the id.
lib::Result<std::string> GenerateID() {
  return lib::crypto::hexEncode(lib::crypto::randomBytes(32));
}

std::string Sign(std::string_view id, std::string_view key) {
  return lib::crypto::hexEncode(lib::crypto::hmacSha256(key, id));
}

// Recomputes the HMAC and compares raw bytes. A signature that is not hex or has the wrong length
// is refused before the contents are compared.
bool VerifyID(std::string_view id, std::string_view sig, std::string_view key) {
  auto given = lib::crypto::hexDecode(sig);
  if (!given) return false;
  std::string want = lib::crypto::hmacSha256(key, id);
  return given->size() == want.size() && lib::crypto::equal(*given, want);
}

// For a generated id this is 64 + 1 + 64 = 129 characters.
std::string CookieValue(std::string_view id, std::string_view key) {
  std::string out(id);
  out += '.';
  out += Sign(id, key);
  return out;
}

// Six bytes of the hash, 12 hex digits: enough to match log lines without logging the id itself.
std::string fingerprint(std::string_view id) {
  return lib::crypto::hexEncode(lib::crypto::sha256(id).substr(0, 6));
}

// A value without a dot counts as no session, which the middleware passes over silently; a bad
// signature is a separate error that it logs.
lib::Result<std::string> ParseCookie(std::string_view value, std::string_view key) {
  auto dot = value.find('.');
  if (dot == std::string_view::npos) return lib::fail(ErrNoSession);
  std::string_view id = value.substr(0, dot);
  if (!VerifyID(id, value.substr(dot + 1), key)) return lib::fail(ErrInvalidSignature);
  return std::string(id);
}

lib::Result<std::string> IDFromRequest(const lib::http::Request& r, std::string_view key) {
  auto value = lib::http::cookie(r, kCookieName);
  if (!value) return lib::fail(ErrNoSession);
  return ParseCookie(*value, key);
}

void SetCookie(lib::http::ResponseWriter& w, std::string_view id, std::string_view key, bool secure,
               std::chrono::system_clock::time_point expires) {
  std::string c = "sid=" + CookieValue(id, key) +
                  "; Path=/; Expires=" + lib::http::httpDate(expires) + "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  w.header().add("Set-Cookie", c);
}

// Name and path must match SetCookie's, or the browser keeps the old cookie.
void ClearCookie(lib::http::ResponseWriter& w) {
  w.header().add("Set-Cookie", "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

lib::Context WithSession(const lib::Context& ctx, const Session& s) {
  return ctx.withValue(kSessionKey, std::make_shared<const Session>(s));
}

// Returns a copy, or nullopt when no session was put into this context.
std::optional<Session> FromContext(const lib::Context& ctx) {
  const Session* s = ctx.value<Session>(kSessionKey);
  if (s == nullptr) return std::nullopt;
  return *s;
}

}  // namespace auth::session
