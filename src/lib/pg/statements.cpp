// The statements prepared on one connection. Used by the thread that holds the connection.

#include "lib/pg/statements.hpp"

#include <algorithm>
#include <utility>

namespace lib::pg::detail {

// Decides whether an SQL text runs under a prepared name or as plain text. plan records a new text
// as not yet made; settle later confirms that entry or erases it through forget.
StatementCache::Plan StatementCache::plan(std::string_view sql) {
  if (auto it = byText_.find(sql); it != byText_.end()) {
    return {.name = it->second.name, .prepare = false, .cached = it->second.made};
  }
  // Texts already in the map are found above, so a full cache turns away new ones alone.
  if (byText_.size() >= kMaxPrepared) return {};
  // The counter doesn't go back, so a forgotten name isn't reused.
  std::string name = "s" + std::to_string(++named_);
  byText_.emplace(std::string(sql), Entry{.name = name, .made = false});
  return {.name = std::move(name), .prepare = true, .cached = false};
}

void StatementCache::settle(std::string_view name, bool made) {
  if (!made) {
    forget(name);
    return;
  }
  auto it = std::find_if(byText_.begin(), byText_.end(),
                         [&](const auto& e) { return e.second.name == name; });
  if (it != byText_.end()) it->second.made = true;
}

void StatementCache::forget(std::string_view name) {
  std::erase_if(byText_, [&](const auto& e) { return e.second.name == name; });
}

bool isStaleStatement(std::string_view sqlstate) {
  return sqlstate == "26000" || sqlstate == "0A000";
}

}  // namespace lib::pg::detail
