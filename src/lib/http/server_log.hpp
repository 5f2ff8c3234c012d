#pragma once

// The server's own lines on standard error (accept errors, handler panics, a loop that cannot go
// on), in the plain "YYYY/MM/DD hh:mm:ss message" form. Any thread.

#include <string>
#include <string_view>

namespace lib::http {

void logLine(std::string_view msg);
// An errno value as such lines show it: "address already in use".
std::string errnoText(int err);

}  // namespace lib::http
