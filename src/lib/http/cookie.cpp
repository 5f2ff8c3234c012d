// Scanning the Cookie header fields of a request. Any thread.
#include "lib/http/cookie.hpp"

#include "lib/http/token.hpp"
#include "lib/text/text.hpp"

#include <algorithm>

namespace lib::http {

namespace {

// Reading is lenient about spaces and commas inside values, as browsers send them.
bool isCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Calls fn(name, value) for every well-formed cookie r sent, in order, until fn returns true.
template <class Fn>
void scanCookies(const Request& r, Fn&& fn) {
  for (const auto& [key, field] : r.header.fields()) {
    if (!lib::text::asciiEqualFold(key, "Cookie")) continue;
    std::string_view line = trimWhite(field);
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = trimWhite(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      // A bare name is a cookie with an empty value, as the conventional reader has it.
      std::size_t eq = part.find('=');
      std::string_view name = trimWhite(part.substr(0, eq));
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) continue;
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!std::all_of(value.begin(), value.end(), isCookieValueByte)) continue;
      if (fn(name, value)) return;
    }
  }
}

}  // namespace

std::vector<Cookie> readCookies(const Request& r) {
  std::vector<Cookie> out;
  scanCookies(r, [&](std::string_view name, std::string_view value) {
    out.push_back(Cookie{std::string(name), std::string(value)});
    return false;
  });
  return out;
}

std::optional<std::string> cookie(const Request& r, std::string_view name) {
  // Every request with a session asks for one cookie, often more than once: no list.
  std::optional<std::string> found;
  scanCookies(r, [&](std::string_view n, std::string_view value) {
    if (n != name) return false;
    found.emplace(value);
    return true;
  });
  return found;
}

}  // namespace lib::http
