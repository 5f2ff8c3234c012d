#pragma once

// HTTP dates: the IMF-fixdate that Date, Last-Modified and cookie expiry carry, and the three
// forms a request's If-Modified-Since, If-Unmodified-Since and If-Range may use. Any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lib::http {

// RFC 7231 IMF-fixdate: "Tue, 15 Dec 2026 12:00:00 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);
// IMF-fixdate, the obsolete RFC 850 form ("Tuesday, 15-Dec-26 12:00:00 GMT") or asctime's
// ("Tue Dec 15 12:00:00 2026"); names of days and months in any case. Nothing for any other
// text, an impossible date, or one the clock cannot hold.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s);

}  // namespace lib::http
