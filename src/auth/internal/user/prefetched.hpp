#pragma once

// A member's user record looked up before the handler runs and carried in the request's
// context, so that the handler does not ask the database again. Any thread.

#include <cstdint>

#include "auth/internal/user/store.hpp"
#include "lib/context/context.hpp"

namespace auth::user {

lib::Context withPrefetched(const lib::Context& ctx, std::int64_t id, lib::Result<User> u);
// The lookup's answer for id, when one was made; null otherwise.
const lib::Result<User>* prefetchedFrom(const lib::Context& ctx, std::int64_t id);

}  // namespace auth::user
