// GET /readyz: PostgreSQL and Redis pinged at once under one limit, a line for each. On the
// worker pool.
#include "site/readiness.hpp"

#include <future>
#include <string>
#include <system_error>

namespace site {
namespace {

// The line for one store; logs the failure behind it.
std::string verdict(std::string_view store, const lib::Status& st, const lib::log::LoggerPtr& log) {
  std::string line(store);
  if (st) return line + ": ok\n";
  log->warn("readyz: " + line + " not ready", {{"error", st.error()}});
  if (lib::is(st.error(), lib::ErrDeadlineExceeded)) return line + ": no answer within 1s\n";
  return line + ": unavailable\n";
}

}  // namespace

lib::http::Handler readyz(std::shared_ptr<lib::pg::Pool> pg,
                          std::shared_ptr<lib::redis::Client> redis, lib::log::LoggerPtr log) {
  return [pg, redis, log](lib::http::ResponseWriter& w, lib::http::Request& r) {
    lib::Context ctx = r.context().withTimeout(kReadyPingLimit);
    // Both at once, so that the answer never takes longer than one limit; one after the other
    // when no thread can be had.
    std::future<lib::Status> redisPing;
    try {
      redisPing = std::async(std::launch::async, [&] { return redis->ping(ctx); });
    } catch (const std::system_error&) {
    }
    lib::Status pgSt = pg->ping(ctx);
    lib::Status redisSt = redisPing.valid() ? redisPing.get() : redis->ping(ctx);
    std::string body = verdict("postgres", pgSt, log) + verdict("redis", redisSt, log);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(pgSt && redisSt ? 200 : 503);
    w.write(body);
  };
}

}  // namespace site
