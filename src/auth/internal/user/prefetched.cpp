// A member's user record carried in a request's context. Any thread.
#include "auth/internal/user/prefetched.hpp"

#include <memory>

namespace auth::user {

namespace {

struct Prefetched {
  std::int64_t id;
  lib::Result<User> user;
};

const lib::ContextKey kPrefetchedKey{"user prefetched"};

}  // namespace

lib::Context withPrefetched(const lib::Context& ctx, std::int64_t id, lib::Result<User> u) {
  return ctx.withValue(kPrefetchedKey, std::make_shared<const Prefetched>(id, std::move(u)));
}

const lib::Result<User>* prefetchedFrom(const lib::Context& ctx, std::int64_t id) {
  const Prefetched* p = ctx.value<Prefetched>(kPrefetchedKey);
  return p != nullptr && p->id == id ? &p->user : nullptr;
}

}  // namespace auth::user
