// Failure budgets: reserving, keeping and handing back an attempt in Redis, under a deadline of
// their own rather than the request's; see budgets.hpp. Blocks on Redis.
#include "auth/internal/server/budgets.hpp"

#include <chrono>
#include <utility>

namespace auth::server {
namespace {

// Counted afresh from each call that builds a context, so a reserve and the later release of one
// attempt each get their own three seconds.
constexpr std::chrono::seconds kDetachedWriteTimeout{3};

}  // namespace

lib::Context detachedWriteContext() {
  return lib::Context::background().withTimeout(kDetachedWriteTimeout);
}

// Built on the background context, so only the deadline is taken over from the request. A request
// without one falls back to the detached timeout, so the result always has a deadline.
lib::Context attemptContext(const lib::http::Request& r) {
  auto deadline = r.context().deadline();
  if (!deadline) return detachedWriteContext();
  return lib::Context::background().withDeadline(*deadline);
}

HeldAttempt::HeldAttempt(ratelimit::LimiterPtr limiter, lib::log::LoggerPtr log, std::string area,
                         ratelimit::Reservation reservation)
    : limiter_(std::move(limiter)),
      log_(std::move(log)),
      area_(std::move(area)),
      reservation_(std::move(reservation)) {}

// The exchange leaves the source with an empty reservation, which a plain move does not promise.
// Its destructor then finds no keys and cannot hand back an attempt that this object now holds.
HeldAttempt::HeldAttempt(HeldAttempt&& other) noexcept
    : limiter_(std::move(other.limiter_)),
      log_(std::move(other.log_)),
      area_(std::move(other.area_)),
      reservation_(std::exchange(other.reservation_, {})) {}

HeldAttempt& HeldAttempt::operator=(HeldAttempt&& other) noexcept {
  if (this != &other) {
    // Has to run before the members are overwritten, since handing back the old attempt needs the
    // old limiter, log and area.
    release();
    limiter_ = std::move(other.limiter_);
    log_ = std::move(other.log_);
    area_ = std::move(other.area_);
    reservation_ = std::exchange(other.reservation_, {});
  }
  return *this;
}

HeldAttempt::~HeldAttempt() {
  release();
}

// With the reservation forgotten, a later release() or the destructor returns early and Redis is
// not touched.
void HeldAttempt::keep() {
  reservation_ = {};
}

void HeldAttempt::release() {
  if (reservation_.keys.empty()) return;
  // Emptied before the call, so the attempt is handed back at most once: a failed release is
  // logged, and the destructor does not try again.
  auto reservation = std::exchange(reservation_, {});
  if (auto st = limiter_->release(detachedWriteContext(), reservation); !st) {
    log_->warn(area_ + ": ratelimit release failed", {{"error", st.error()}});
  }
}

Admission reserveAttempt(const ratelimit::LimiterPtr& limiter, const lib::log::LoggerPtr& log,
                         std::vector<ratelimit::Budget> budgets, ratelimit::Duration window,
                         std::string_view area, std::string_view checkFailedMsg) {
  // A limit of 0 or less turns that budget off. Limits 5 and 0 reserve in the first only; 0 and 0
  // return an admission that is not refused and holds nothing.
  std::erase_if(budgets, [](const ratelimit::Budget& b) { return b.limit <= 0; });
  Admission out;
  if (budgets.empty()) return out;
  auto reserved = limiter->reserve(detachedWriteContext(), budgets, window);
  if (!reserved) {
    log->warn(std::string(area) + ": " + std::string(checkFailedMsg),
              {{"error", reserved.error()}});
    return out;
  }
  out.refusedFor = reserved->retryAfter;
  if (!out.refused()) {
    out.attempt = HeldAttempt(limiter, log, std::string(area), std::move(reserved->reservation));
  }
  return out;
}

}  // namespace auth::server
