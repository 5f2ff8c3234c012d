// The migrations the build compiled in from db/migrations, or the *.sql files of a directory,
// in name order.
#include "auth/internal/migrate/migrations.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

namespace auth::migrate {

// Generated from db/migrations by the build.
const std::map<std::string_view, std::string_view>& embeddedFiles();

std::vector<Migration> embedded() {
  std::vector<Migration> out;
  for (const auto& [name, sql] : embeddedFiles()) {
    out.push_back({std::string(name), std::string(sql)});
  }
  return out;  // the map's order is byte order
}

lib::Result<std::vector<Migration>> fromDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return lib::fail("read migrations " + dir + ": " + ec.message());
  std::vector<Migration> out;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".sql") || !entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return lib::fail("read migration " + entry.path().string());
    out.push_back({name, text.str()});
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.name < b.name; });
  return out;
}

}  // namespace auth::migrate
