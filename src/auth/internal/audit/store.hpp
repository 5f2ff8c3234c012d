#pragma once

// auth_events in PostgreSQL, and the one writer of that table: the security events as they are
// recorded (Write, which Logger calls too), read back and pruned for the operator. Any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/context/context.hpp"
#include "lib/pg/pg.hpp"

namespace auth::audit {

struct Event {
  std::int64_t UserID = 0;  // 0: no user known (stored as NULL)
  std::string Type;
  bool OK = false;
  std::string Detail;
  std::string IP;
  std::string UserAgent;
};

// Inserts one row under ctx and reports the failure ("insert audit event: "): for callers
// whose outcome must include the record, such as the operator's commands.
lib::Status write(const lib::Context& ctx, lib::pg::Pool& pool, const Event& e);
// The same inside a transaction the caller runs: the event stands or falls with the change it
// records.
lib::Status write(lib::pg::Tx& tx, const Event& e);

struct Recorded {
  std::int64_t ID = 0;
  std::chrono::system_clock::time_point at;
  Event event;
};

class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // The user's latest events, newest first.
  lib::Result<std::vector<Recorded>> recent(const lib::Context& ctx, std::int64_t userID,
                                            int limit) const;
  // Deletes at most `batch` rows written before `before`, oldest first, in one short
  // statement; how many went. Callers repeat it until it returns less than `batch`.
  lib::Result<std::int64_t> pruneBatch(const lib::Context& ctx,
                                       std::chrono::system_clock::time_point before,
                                       std::int64_t batch) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

}  // namespace auth::audit
