#pragma once

// Reading the audit trail back and pruning it: the operator's side of auth_events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "auth/internal/audit/audit.hpp"
#include "lib/context/context.hpp"
#include "lib/pg/pg.hpp"

namespace auth::audit {

struct Recorded {
  std::int64_t ID = 0;
  std::chrono::system_clock::time_point At;
  Event event;
};

class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // The user's latest events, newest first.
  lib::Result<std::vector<Recorded>> Recent(const lib::Context& ctx, std::int64_t userID,
                                            int limit) const;
  // Deletes at most `batch` rows written before `before`, oldest first, in one short
  // statement; how many went. Callers repeat it until it returns less than `batch`.
  lib::Result<std::int64_t> PruneBatch(const lib::Context& ctx,
                                       std::chrono::system_clock::time_point before,
                                       std::int64_t batch) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

}  // namespace auth::audit
