#pragma once

// The session middleware, which puts the session of a request's cookie into its context, and the
// prepare step that looks the session up without blocking so that the middleware need not.
// Prefetch on the I/O thread; the middleware on whichever thread runs the handler.

#include <cstdint>
#include <functional>
#include <string>

#include "auth/internal/session/store.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace auth::session {

// Turns a valid "sid" cookie into a Session in the request context. Never answers by itself.
// A forged cookie costs one HMAC and no query.
lib::http::Middleware Middleware(StorePtr store, std::string key, lib::log::LoggerPtr log);

// A prepare step (lib::http::Prepare) for routes behind the middleware: parses and verifies r's
// cookie and starts, without waiting, the lookup the middleware would make, so that a handler
// that must not block can run once it is done. resume is called (on whichever thread got the
// answer: a database pool thread, or the I/O thread itself) after the answer is in r's context;
// false, and resume untouched, when r has no cookie worth a lookup. Either way the middleware then
// takes what was found instead of parsing the cookie and asking the store again. r must stay alive
// until resume is called.
//
// then, when set, runs in place of resume once a live session is found, with its user's id: it
// may start one more lookup, and must call resume once, when that is done.
using AfterPrefetch =
    std::function<void(lib::http::Request& r, std::int64_t userID, lib::http::Resume resume)>;
bool prefetch(const StorePtr& store, const std::string& key, lib::http::Request& r,
              lib::http::Resume resume, AfterPrefetch then = nullptr);

}  // namespace auth::session
