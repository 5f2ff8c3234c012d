#pragma once

// The auth side's Redis client, made from an address and password and checked with a PING.
// Made at start-up; the client itself is for any thread.

#include <memory>
#include <string_view>

#include "lib/context/context.hpp"
#include "lib/redis/redis.hpp"

namespace auth::redis {

// The auth side's one Redis client, shared by the limiter and the challenge store.
using Client = std::shared_ptr<lib::redis::Client>;

// Makes the client with the address and password only, and PINGs ("ping: ", client closed).
lib::Result<Client> New(const lib::Context& ctx, std::string_view addr, std::string_view password);

}  // namespace auth::redis
