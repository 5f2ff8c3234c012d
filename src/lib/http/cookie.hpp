#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http.hpp"

namespace lib::http {

struct Cookie {
  std::string name;
  std::string value;
};

// Cookies of the "Cookie" request headers, in header order, then order within each header.
// Malformed pairs are skipped, as browsers' servers conventionally do.
std::vector<Cookie> readCookies(const Request& r);
// The first cookie with this name.
std::optional<std::string> cookie(const Request& r, std::string_view name);

// RFC 7231 IMF-fixdate: "Tue, 15 Dec 2026 12:00:00 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s);

}  // namespace lib::http
