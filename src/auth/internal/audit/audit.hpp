#pragma once

// The best-effort recorder of security events the handlers use; the rows themselves are written
// by the audit store (store.hpp, included for Event and Write). Each write blocks on PostgreSQL.

#include <chrono>
#include <memory>

#include "auth/internal/audit/store.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pg.hpp"

namespace auth::audit {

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

}  // namespace auth::audit
