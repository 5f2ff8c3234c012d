// The server's own lines on standard error: any thread.
#include "lib/http/server_log.hpp"

#include <system_error>

#include "lib/log/log.hpp"
#include "lib/text/text.hpp"

namespace lib::http {

void logLine(std::string_view msg) {
  lib::log::stderrPrint(msg);
}

std::string errnoText(int err) {
  return lib::text::asciiLower(std::system_category().message(err));
}

}  // namespace lib::http
