// The rate limiter's Lua scripts and their calls, and the middleware that refuses with 429 and
// Retry-After (and lets the request through when Redis fails). Blocks on Redis.
#include "auth/internal/ratelimit/ratelimit.hpp"

#include <charconv>

#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"

namespace auth::ratelimit {
namespace {

// Shared by allow and check: prune (inclusive), count, and on a full window answer the whole
// seconds until the oldest event leaves it (at least 1). Refusals add nothing.
constexpr std::string_view kPrelude = R"lua(
local key = KEYS[1]
local now = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
local limit = tonumber(ARGV[3])
redis.call('ZREMRANGEBYSCORE', key, '-inf', now - window)
local count = redis.call('ZCARD', key)
if count >= limit then
  local oldest = redis.call('ZRANGE', key, 0, 0, 'WITHSCORES')
  if oldest[2] then
    local retry = math.ceil((tonumber(oldest[2]) + window - now) / 1000)
    if retry < 1 then retry = 1 end
    return tostring(retry)
  end
  return tostring(math.ceil(window / 1000))
end
)lua";

// The prelude has already returned when the window is full, so reaching these lines means there is
// room. PEXPIRE restarts the key's life at one whole window with each added event, so an idle key
// vanishes once its newest event has aged out. With limit 3, window 60000 and three events held,
// the oldest at 1000, a call at 41500 gets ceil((1000 + 60000 - 41500) / 1000) = 20 and adds
// nothing.
const std::string kAllowScript = std::string(kPrelude) + R"lua(
redis.call('ZADD', key, now, ARGV[4])
redis.call('PEXPIRE', key, window)
return 'OK'
)lua";

// Adds no event and leaves the expiry alone, but the prelude still prunes, so this script writes
// to Redis too.
const std::string kCheckScript = std::string(kPrelude) + "return 'OK'\n";

// Neither prunes nor tests a limit: the event goes in even when the window is full, and aged
// events stay until another script prunes the key or it expires. The argument order is its own
// (now, member, window), and Record has to match it.
constexpr const char* kRecordScript = R"lua(
redis.call('ZADD', KEYS[1], tonumber(ARGV[1]), ARGV[2])
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[3]))
return 'OK'
)lua";

// KEYS are the budgets; ARGV: now, window, member, then each key's limit. Every budget is
// pruned and counted first, and the attempt is added to all of them only when none is full, so
// a refusal holds nothing.
constexpr const char* kReserveScript = R"lua(
local now = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
local wait = 0
for i, key in ipairs(KEYS) do
  local limit = tonumber(ARGV[3 + i])
  redis.call('ZREMRANGEBYSCORE', key, '-inf', now - window)
  if redis.call('ZCARD', key) >= limit then
    local retry = math.ceil(window / 1000)
    local oldest = redis.call('ZRANGE', key, 0, 0, 'WITHSCORES')
    if oldest[2] then
      retry = math.ceil((tonumber(oldest[2]) + window - now) / 1000)
      if retry < 1 then retry = 1 end
    end
    if retry > wait then wait = retry end
  end
end
if wait > 0 then return tostring(wait) end
for _, key in ipairs(KEYS) do
  redis.call('ZADD', key, now, ARGV[3])
  redis.call('PEXPIRE', key, window)
end
return 'OK'
)lua";

// ZREM ignores a member already pruned and a key already expired, so a late or repeated release
// changes nothing. The expiry stays as it was.
constexpr const char* kReleaseScript = R"lua(
for _, key in ipairs(KEYS) do redis.call('ZREM', key, ARGV[1]) end
return 'OK'
)lua";

// Serves the error text of parseRetryAfter, which calls it after ruling out String and Status.
std::string typeName(lib::redis::Reply::Type t) {
  switch (t) {
    case lib::redis::Reply::Type::Integer:
      return "integer";
    case lib::redis::Reply::Type::Array:
      return "array";
    case lib::redis::Reply::Type::Nil:
      return "nil";
    default:
      return "string";
  }
}

}  // namespace

// Goes through the injected clock, so a test can set the time. Processes that share keys need
// clocks that agree closely: one running ahead prunes events the others would still count.
std::string Limiter::nowMillis() const {
  auto now = now_().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

lib::Result<Duration> parseRetryAfter(const lib::redis::Reply& reply) {
  using T = lib::redis::Reply::Type;
  // The scripts pass their seconds through tostring because Redis turns a Lua number into an
  // integer reply, which is refused here.
  if (reply.type != T::String && reply.type != T::Status) {
    return lib::fail("unexpected return type " + typeName(reply.type));
  }
  if (reply.str == "OK") return Duration(0);
  std::int64_t seconds = 0;
  const char* begin = reply.str.data();
  const char* end = begin + reply.str.size();
  // std::from_chars accepts a minus sign but no plus, so a leading plus is stepped over and "+20"
  // reads as 20.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, seconds);
  // The whole text has to be the number: "12x" stops at the x, so ptr differs from end and the
  // reply is refused.
  if (reply.str.empty() || ec != std::errc() || ptr != end) {
    std::string why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return lib::failWrap("parse retry-after " + lib::text::quote(reply.str), lib::Error(why));
  }
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds));
}

lib::Result<Duration> Limiter::Allow(const lib::Context& ctx, std::string_view key,
                                     std::int64_t limit, Duration window) const {
  // Sorted-set members are unique, so the fresh UUID keeps two events of the same millisecond
  // apart; a repeated member would only move its score and count once.
  std::string now = nowMillis(), win = std::to_string(window.count()), lim = std::to_string(limit),
              member = lib::crypto::uuidV4();
  auto reply = rdb_->eval(ctx, kAllowScript, {key}, {now, win, lim, member});
  if (!reply) return lib::failWrap("eval allow", reply.error());
  return parseRetryAfter(*reply);
}

// A zero holds no place in the window: other calls may fill it before the caller records its
// event. Where that matters, reserve decides and counts in one step.
lib::Result<Duration> Limiter::Check(const lib::Context& ctx, std::string_view key,
                                     std::int64_t limit, Duration window) const {
  std::string now = nowMillis(), win = std::to_string(window.count()), lim = std::to_string(limit);
  auto reply = rdb_->eval(ctx, kCheckScript, {key}, {now, win, lim});
  if (!reply) return lib::failWrap("eval check", reply.error());
  return parseRetryAfter(*reply);
}

lib::Status Limiter::Record(const lib::Context& ctx, std::string_view key, Duration window) const {
  std::string now = nowMillis(), member = lib::crypto::uuidV4(),
              win = std::to_string(window.count());
  auto reply = rdb_->eval(ctx, kRecordScript, {key}, {now, member, win});
  if (!reply) return lib::failWrap("eval record", reply.error());
  return {};
}

lib::Result<Reserved> Limiter::reserve(const lib::Context& ctx, const std::vector<Budget>& budgets,
                                       Duration window) const {
  Reserved out;
  // With no budgets nothing is sent to Redis, and the empty reservation makes a later release do
  // nothing.
  if (budgets.empty()) return out;
  std::vector<std::string> limits;
  std::vector<std::string_view> keys, args;
  std::string now = nowMillis(), win = std::to_string(window.count());
  out.reservation.member = lib::crypto::uuidV4();
  // The script reads the limit of key i at ARGV[3 + i], so exactly three values must come before
  // the limits, and the limits must follow the order of the keys.
  args = {now, win, out.reservation.member};
  limits.reserve(budgets.size());
  for (const auto& b : budgets) {
    keys.push_back(b.key);
    limits.push_back(std::to_string(b.limit));
  }
  // Views are taken only once limits is complete, since a vector that grows moves its strings and
  // would leave earlier views dangling.
  for (const auto& l : limits)
    args.push_back(l);
  auto reply = rdb_->eval(ctx, kReserveScript, keys, args);
  if (!reply) return lib::failWrap("eval reserve", reply.error());
  auto retry = parseRetryAfter(*reply);
  if (!retry) return lib::fail(retry.error());
  out.retryAfter = *retry;
  // A refusal returns with no keys in the reservation, so passing it to release is harmless even
  // though its member is set.
  if (retry->count() > 0) return out;
  for (const auto& b : budgets)
    out.reservation.keys.push_back(b.key);
  return out;
}

lib::Status Limiter::release(const lib::Context& ctx, const Reservation& reservation) const {
  if (reservation.keys.empty()) return {};
  std::vector<std::string_view> keys(reservation.keys.begin(), reservation.keys.end());
  auto reply = rdb_->eval(ctx, kReleaseScript, keys, {reservation.member});
  if (!reply) return lib::failWrap("eval release", reply.error());
  return {};
}

lib::http::Middleware Limiter::Middleware(KeyFunc keyFn, std::int64_t limit, Duration window,
                                          lib::log::LoggerPtr log,
                                          std::function<void()> onRefused) const {
  // The handlers share a copy of the limiter, so they may outlive the object Middleware was called
  // on. The copy uses the same Redis client and therefore the same counts.
  auto self = std::make_shared<const Limiter>(*this);
  return
      [self, keyFn, limit, window, log, onRefused](lib::http::Handler next) -> lib::http::Handler {
        return [self, keyFn, limit, window, log, onRefused, next = std::move(next)](
                   lib::http::ResponseWriter& w, lib::http::Request& r) {
          std::string key = keyFn(r);
          if (key.empty()) {
            next(w, r);
            return;
          }
          auto retry = self->Allow(r.context(), key, limit, window);
          // A Redis failure lets the request pass uncounted, so an outage suspends the limit
          // instead of stopping the service.
          if (!retry) {
            log->warn("ratelimit: failed (failing open)", {{"error", retry.error()}, {"key", key}});
            next(w, r);
            return;
          }
          if (retry->count() > 0) {
            if (onRefused) onRefused();
            RespondLimited(w, *retry);
            return;
          }
          next(w, r);
        };
      };
}

void RespondLimited(lib::http::ResponseWriter& w, Duration retryAfter) {
  // The cast drops fractions of a second, which loses nothing for waits from parseRetryAfter, as
  // those are whole seconds: 20000 ms is sent as 20.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retryAfter).count();
  w.header().set("Retry-After", std::to_string(seconds));
  lib::http::error(w, "rate limited", 429);
}

}  // namespace auth::ratelimit
