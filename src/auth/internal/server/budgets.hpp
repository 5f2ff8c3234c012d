#pragma once

// Failure budgets of the sign-in finish routes. An attempt is reserved in its budgets before it
// is judged, stays there as a failure when it fails, and is handed back when it succeeds or is
// never judged: at most a budget's limit of attempts are ever judged inside one window.
// One HeldAttempt per request, used on the handler's thread.

#include <string>
#include <vector>

#include "auth/internal/ratelimit/ratelimit.hpp"
#include "lib/context/context.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace auth::server {

// For the writes that must happen once an attempt has been judged (its budgets, the accepted
// code step, the session row): a client that goes away must not leave a failure uncounted or a
// used code reusable, so they run under a deadline of their own instead of the request's.
lib::Context detachedWriteContext();

// The request's deadline without the cancellation that comes when the client goes away: once
// admitted, a sign-in attempt is carried to its verdict, so leaving at the right moment cannot
// choose which of its steps run.
lib::Context attemptContext(const lib::http::Request& r);

class HeldAttempt {
 public:
  HeldAttempt() = default;  // holds nothing: budgets off, or Redis failed open
  HeldAttempt(ratelimit::LimiterPtr limiter, lib::log::LoggerPtr log, std::string area,
              ratelimit::Reservation reservation);
  HeldAttempt(HeldAttempt&& other) noexcept;
  HeldAttempt& operator=(HeldAttempt&& other) noexcept;
  HeldAttempt(const HeldAttempt&) = delete;
  HeldAttempt& operator=(const HeldAttempt&) = delete;
  // Releases unless kept: leaving early (a server fault, a success) counts nothing.
  ~HeldAttempt();

  // The attempt failed: it stays in its budgets.
  void keep();
  // The attempt succeeded or was never judged: its budgets get it back.
  void release();

 private:
  ratelimit::LimiterPtr limiter_;
  lib::log::LoggerPtr log_;
  std::string area_;
  ratelimit::Reservation reservation_;
};

// What reserving gives: a hold, or a refusal to answer with RespondLimited.
struct Admission {
  HeldAttempt attempt;
  ratelimit::Duration refusedFor{0};
  bool refused() const { return refusedFor.count() > 0; }
};

// Reserves one attempt in the budgets whose limit is above 0 (none: nothing is asked of Redis).
// Fails open: when Redis fails, "<area>: <checkFailedMsg>" is logged and nothing is held.
Admission reserveAttempt(const ratelimit::LimiterPtr& limiter, const lib::log::LoggerPtr& log,
                         std::vector<ratelimit::Budget> budgets, ratelimit::Duration window,
                         std::string_view area, std::string_view checkFailedMsg);

}  // namespace auth::server
