// The invite tool's pool and fatal exit; see dbutil.hpp.
#include "auth/internal/dbutil/dbutil.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace auth::dbutil {

// Opens the invite tool's pool from the environment, or ends the process. MustConnectFromEnv sends
// both of its failures to fatal, which does not return, so the lines after each check can use the
// value just tested.
void fatal(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit runs no destructors and no atexit handlers.
  std::_Exit(1);
}

std::shared_ptr<lib::pg::Pool> MustConnectFromEnv(const lib::Context&) {
  const char* dsn = std::getenv("AUTH_POSTGRES_DSN");
  if (dsn == nullptr || *dsn == '\0') fatal("AUTH_POSTGRES_DSN is required");
  auto pool = lib::pg::Pool::create(dsn);
  if (!pool) fatal("connect: " + pool.error().text());
  return *pool;
}

}  // namespace auth::dbutil
