// Cookie headers as any client may send them, down to the signed session cookie: every line of
// the input is one Cookie header. Reading must skip what is malformed, never crash, and a session
// id comes back only with the right signature.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/internal/session/session.hpp"
#include "lib/http/cookie.hpp"
#include "lib/http/http.hpp"
#include "lib/http/http_date.hpp"
#include "lib/text/text.hpp"

namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

void check(bool ok) {
  if (!ok) std::abort();
}

bool isToken(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace session = auth::session;

  lib::http::Request r;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    r.header.add("Cookie", input.substr(start, nl - start));
    start = nl + 1;
  }

  auto cookies = lib::http::readCookies(r);
  for (const auto& c : cookies) {
    check(isToken(c.name));
    for (char ch : c.value)
      check(ch != ';' && ch != '"' && ch != '\\');
  }
  auto sid = lib::http::cookie(r, session::kCookieName);
  bool listed = false;
  for (const auto& c : cookies) {
    if (c.name == session::kCookieName) {
      check(sid && *sid == c.value);
      listed = true;
      break;
    }
  }
  check(listed == sid.has_value());

  auto fromRequest = session::IDFromRequest(r, kKey);
  check(fromRequest.has_value() == (sid && session::ParseCookie(*sid, kKey).has_value()));
  if (fromRequest) {
    // The id is kept byte for byte; the signature may come in either case of hex.
    std::string_view sig = std::string_view(*sid).substr(fromRequest->size() + 1);
    check(sid->starts_with(*fromRequest) && sid->at(fromRequest->size()) == '.' &&
          lib::text::asciiLower(sig) == session::Sign(*fromRequest, kKey));
  }

  // The whole input as one cookie value: an id comes back only when its signature verifies.
  if (auto id = session::ParseCookie(input, kKey)) {
    std::string_view sig = input.substr(id->size() + 1);
    check(input.substr(0, id->size()) == *id && session::VerifyID(*id, sig, kKey));
  }
  // What the server signs it must accept again.
  std::string_view id = input.substr(0, input.find('.'));
  auto back = session::ParseCookie(session::CookieValue(id, kKey), kKey);
  check(back && *back == id);

  // Dates of conditional headers share the cookie unit; what parses must print and parse back.
  if (auto t = lib::http::parseHTTPDate(input)) {
    auto again = lib::http::parseHTTPDate(lib::http::httpDate(*t));
    check(again && *again == *t);
  }
  return 0;
}
