#pragma once

#include <string>

#include "auth/internal/session/store.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace auth::session {

// Turns a valid "sid" cookie into a Session in the request context. Never answers by itself.
// A forged cookie costs one HMAC and no query.
lib::http::Middleware Middleware(StorePtr store, std::string key, lib::log::LoggerPtr log);

}  // namespace auth::session
