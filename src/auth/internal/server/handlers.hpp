#pragma once

// The small routes and guards of the auth side: the client's address, per-address limits on
// begin routes, sign-in counting, the session check, whoami and logout.

#include <functional>
#include <memory>
#include <string>

#include "auth/internal/audit/audit.hpp"
#include "auth/internal/ratelimit/ratelimit.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/user/store.hpp"
#include "auth/observer.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace auth::server {

// The client's address: the last X-Forwarded-For element when the peer is a proxy on this
// machine (exactly 127.0.0.1 or ::1), the peer's host otherwise.
std::string clientIP(const lib::http::Request& r);

// Per-client-address admission for begin routes: key prefix + ":ip:" + clientIP. A limit of 0
// or less is a pass-through that makes no Redis call. onRefused hears of each refusal.
lib::http::Middleware perIPLimiter(lib::log::LoggerPtr log, ratelimit::LimiterPtr limiter,
                                   std::string prefix, std::int64_t limit,
                                   ratelimit::Duration window,
                                   std::function<void()> onRefused = {});

// Tells observer how each sign-in finish through next ended, judged by its answer: 2xx a
// success, 429 a budget's refusal, 5xx the server's failure, anything else a refusal.
lib::http::Handler countSignIn(std::shared_ptr<auth::Observer> observer, SignInMethod method,
                               lib::http::Handler next);

void healthz(lib::http::ResponseWriter& w, lib::http::Request& r);
void favicon(lib::http::ResponseWriter& w, lib::http::Request& r);
// 401 "unauthorized" unless the session middleware put a session in the context.
lib::http::Handler requireSession(lib::http::Handler next);

lib::http::Handler whoami(user::StorePtr users, lib::log::LoggerPtr log);
// A form post (the launcher's button) is sent on to the login page; JSON callers get JSON.
lib::http::Handler logout(session::StorePtr sessions, audit::LoggerPtr audit,
                          lib::log::LoggerPtr log);
lib::http::Handler logoutAll(session::StorePtr sessions, audit::LoggerPtr audit,
                             lib::log::LoggerPtr log);

}  // namespace auth::server
