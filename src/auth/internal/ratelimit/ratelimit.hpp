#pragma once

// Sliding-window rate limits in Redis: one sorted set per key, one atomic script per decision.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"
#include "lib/redis/redis.hpp"

namespace auth::ratelimit {

using Duration = std::chrono::milliseconds;

// The key for a request; empty means the request is not limited.
using KeyFunc = std::function<std::string(const lib::http::Request&)>;

// A failure budget: at most limit failed attempts per window under key.
struct Budget {
  std::string key;
  std::int64_t limit = 0;
};

// One attempt held in one or more failure budgets. It counts as a failure until released.
struct Reservation {
  std::vector<std::string> keys;
  std::string member;
};

// What Reserve decides: a positive retryAfter means refused and nothing held.
struct Reserved {
  Duration retryAfter{0};
  Reservation reservation;
};

// The wall clock whose Unix milliseconds score the events (Redis's own clock is never used).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Limiter {
 public:
  explicit Limiter(std::shared_ptr<lib::redis::Client> rdb,
                   WallClock now = std::chrono::system_clock::now)
      : rdb_(std::move(rdb)), now_(std::move(now)) {}

  // Counts the event when allowed (zero); a positive retry-after means refused, nothing counted.
  lib::Result<Duration> Allow(const lib::Context& ctx, std::string_view key, std::int64_t limit,
                              Duration window) const;
  // As Allow, but never counts.
  lib::Result<Duration> Check(const lib::Context& ctx, std::string_view key, std::int64_t limit,
                              Duration window) const;
  // Counts one event unconditionally.
  lib::Status Record(const lib::Context& ctx, std::string_view key, Duration window) const;

  // Holds one attempt in every budget at once, or in none: refused (with the longest wait of the
  // full ones) when any budget is full. Deciding and counting are one script, so parallel
  // attempts can never pass a budget's limit; the caller releases the attempt when it succeeds.
  lib::Result<Reserved> reserve(const lib::Context& ctx, const std::vector<Budget>& budgets,
                                Duration window) const;
  // Takes a reserved attempt back out of its budgets.
  lib::Status release(const lib::Context& ctx, const Reservation& reservation) const;

  // One Allow per request; fails open with a Warn line when Redis fails. onRefused (if set) is
  // called once for each request refused.
  lib::http::Middleware Middleware(KeyFunc keyFn, std::int64_t limit, Duration window,
                                   lib::log::LoggerPtr log,
                                   std::function<void()> onRefused = {}) const;

 private:
  std::string nowMillis() const;

  std::shared_ptr<lib::redis::Client> rdb_;
  WallClock now_;
};

using LimiterPtr = std::shared_ptr<const Limiter>;
inline LimiterPtr New(std::shared_ptr<lib::redis::Client> rdb) {
  return std::make_shared<const Limiter>(std::move(rdb));
}

// 429 "rate limited" with Retry-After in whole seconds.
void RespondLimited(lib::http::ResponseWriter& w, Duration retryAfter);

// "OK" is zero; another text is whole seconds; anything else is an error.
lib::Result<Duration> parseRetryAfter(const lib::redis::Reply& reply);

}  // namespace auth::ratelimit
