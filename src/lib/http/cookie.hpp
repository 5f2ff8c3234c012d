#pragma once

// Reading the cookies a request sent, leniently, as browsers send them. Any thread.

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

}  // namespace lib::http
