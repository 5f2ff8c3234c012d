// Making the auth side's Redis client and pinging it: blocks on Redis, at start-up.
#include "auth/internal/redis/redis.hpp"

namespace auth::redis {

lib::Result<Client> New(const lib::Context& ctx, std::string_view addr,
                        std::string_view password) {
  lib::redis::Options opts;
  opts.addr = std::string(addr);
  opts.password = std::string(password);
  auto client = lib::redis::Client::create(std::move(opts));
  if (auto st = client->ping(ctx); !st) {
    client->close();
    return lib::failWrap("ping", st.error());
  }
  return client;
}

}  // namespace auth::redis
