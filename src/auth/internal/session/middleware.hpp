#pragma once

#include <functional>
#include <string>

#include "auth/internal/session/store.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace auth::session {

// Turns a valid "sid" cookie into a Session in the request context. Never answers by itself.
// A forged cookie costs one HMAC and no query.
lib::http::Middleware Middleware(StorePtr store, std::string key, lib::log::LoggerPtr log);

// Starts, without waiting, the lookup the middleware would make for r's cookie, so that a
// handler that must not block can run once it is done: resume is called (on a database pool
// thread) after the answer is in r's context, where the middleware takes it instead of asking
// the store. False, and resume untouched, when r has no cookie worth a lookup. r must stay alive
// until resume is called.
bool Prefetch(const StorePtr& store, const std::string& key, lib::http::Request& r,
              std::function<void()> resume);
// Whether the middleware can handle r without a database call: no cookie worth a lookup, or
// its lookup already made by Prefetch.
bool Settled(const std::string& key, const lib::http::Request& r);

}  // namespace auth::session
