#pragma once

// The schema's migrations: the set built into the binary, or the *.sql files of a directory.

#include <string>
#include <vector>

#include "lib/errors/errors.hpp"

namespace auth::migrate {

struct Migration {
  std::string name;  // the file name, e.g. "001_users.sql"; also its record in schema_migrations
  std::string sql;
};

// db/migrations as it was at build time, in file-name (byte) order.
std::vector<Migration> embedded();
// The *.sql files of dir in file-name (byte) order: another set, for trials and tests.
lib::Result<std::vector<Migration>> fromDir(const std::string& dir);

}  // namespace auth::migrate
