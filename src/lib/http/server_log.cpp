// The server's own lines on standard error: any thread.
#include "lib/http/server_log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "lib/text/text.hpp"

namespace lib::http {

void logLine(std::string_view msg) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(msg);
  line += '\n';
  // One write a line, so that lines of several threads do not interleave.
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string errnoText(int err) {
  return lib::text::asciiLower(std::system_category().message(err));
}

}  // namespace lib::http
