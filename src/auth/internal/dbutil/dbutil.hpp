#pragma once

// Start-up helpers of the invite tool: its pool from AUTH_POSTGRES_DSN, and the dated fatal line
// that ends the process.

#include <memory>

#include "lib/context/context.hpp"
#include "lib/pg/pg.hpp"

namespace auth::dbutil {

// A pool from AUTH_POSTGRES_DSN with default settings and no ping; ends the process with a
// dated line on standard error when the variable is empty or does not parse.
std::shared_ptr<lib::pg::Pool> MustConnectFromEnv(const lib::Context& ctx);

// Writes "YYYY/MM/DD hh:mm:ss message" on standard error and exits with status 1 at once.
[[noreturn]] void fatal(std::string_view message);

}  // namespace auth::dbutil
