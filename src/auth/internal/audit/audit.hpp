#pragma once

// Writing security events to the audit trail (auth_events): best-effort through Logger, or as
// part of the caller's outcome through Write. Each write blocks on PostgreSQL.

#include <cstdint>
#include <memory>
#include <string>

#include "lib/log/log.hpp"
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

// Writes security events to auth_events, synchronously and best-effort: a failed write is
// logged and never reported to the caller.
class Logger {
 public:
  Logger(std::shared_ptr<lib::pg::Pool> pool, lib::log::LoggerPtr log)
      : pool_(std::move(pool)), log_(std::move(log)) {}

  // Runs under its own 3-second deadline, so a request that went away still gets its row.
  void Record(const Event& e) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
  lib::log::LoggerPtr log_;
};

using LoggerPtr = std::shared_ptr<const Logger>;
inline LoggerPtr NewLogger(std::shared_ptr<lib::pg::Pool> pool, lib::log::LoggerPtr log) {
  return std::make_shared<const Logger>(std::move(pool), std::move(log));
}

inline constexpr std::chrono::seconds kWriteTimeout{3};

// Inserts one row under ctx and reports the failure ("insert audit event: "): for callers
// whose outcome must include the record, such as the operator's commands.
lib::Status Write(const lib::Context& ctx, lib::pg::Pool& pool, const Event& e);
// The same inside a transaction the caller runs: the event stands or falls with the change it
// records.
lib::Status Write(lib::pg::Tx& tx, const Event& e);

}  // namespace auth::audit
