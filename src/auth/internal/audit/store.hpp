#pragma once

// auth_events in PostgreSQL, and the one writer of that table: the security events as they are
// recorded (write, which Logger calls too), read back a member's or the whole trail's at a time,
// counted for the console's overview and pruned for the operator. Any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  std::optional<std::int64_t> actorID;  // the admin who acted; none for the member or the shell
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

// Which events of the whole trail: every filter set must hold.
struct Filter {
  std::optional<std::int64_t> userID;
  std::string type;  // exact; empty: any
  std::optional<bool> ok;
  std::string IP;                                             // exact; empty: any
  std::optional<std::chrono::system_clock::time_point> from;  // created at or after
  std::optional<std::chrono::system_clock::time_point> to;    // created before
};

// Sign-ins (passkey and code) counted by outcome.
struct SignIns {
  std::int64_t ok = 0;
  std::int64_t failed = 0;
};
struct DaySignIns {
  std::chrono::system_clock::time_point day;  // its UTC midnight
  SignIns counts;
};

// How many events eachMatching reads at once: the memory it holds whatever the trail's size.
inline constexpr int kBatchRows = 1000;

class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // The user's latest events, newest first.
  lib::Result<std::vector<Recorded>> recent(const lib::Context& ctx, std::int64_t userID,
                                            int limit) const;
  // At most limit events f selects with ids below before (none: from the newest), by id
  // descending. Keyed on the id, so rows written meanwhile never shift a later page.
  lib::Result<std::vector<Recorded>> page(const lib::Context& ctx, const Filter& f,
                                          std::optional<std::int64_t> before, int limit) const;
  // Every event f selects, by id descending, read kBatchRows at a time and handed to fn one by
  // one; stops at fn's first failure and returns it.
  lib::Status eachMatching(const lib::Context& ctx, const Filter& f,
                           const std::function<lib::Status(const Recorded&)>& fn) const;
  // Passkey and code sign-ins at or after since, and per UTC day from the day of since on
  // (only the days that had any, oldest first).
  lib::Result<SignIns> signInsSince(const lib::Context& ctx,
                                    std::chrono::system_clock::time_point since) const;
  lib::Result<std::vector<DaySignIns>> signInsByDay(
      const lib::Context& ctx, std::chrono::system_clock::time_point since) const;
  // Deletes at most `batch` rows written before `before`, oldest first, in one short
  // statement; how many went. Callers repeat it until it returns less than `batch`.
  lib::Result<std::int64_t> pruneBatch(const lib::Context& ctx,
                                       std::chrono::system_clock::time_point before,
                                       std::int64_t batch) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

}  // namespace auth::audit
