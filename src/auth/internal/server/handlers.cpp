// The auth side's small routes and guards; see handlers.hpp. healthz and favicon run inline on
// the I/O thread; whoami, logout and the limiters block, on the worker pool.
#include "auth/internal/server/handlers.hpp"

#include "auth/internal/server/helpers.hpp"
#include "auth/internal/session/session.hpp"
#include "lib/text/text.hpp"

namespace auth::server {
namespace {

// Host part of "host:port" / "[v6]:port"; the whole text when it is not host-and-port.
std::string_view hostOf(std::string_view addr) {
  // Brackets are stripped only when the one closing bracket is followed by a colon: "[::1]:8080"
  // has it at index 4 and gives "::1", while "[::1]" without a port comes back whole, brackets
  // included.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find(']', close + 1) == std::string_view::npos) {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return addr;  // no port, or a bare IPv6 address without brackets
  }
  return addr.substr(0, colon);
}

// Parameters after a semicolon are cut off and case is ignored, so
// "application/x-www-form-urlencoded; charset=UTF-8" matches. Without a semicolon, find gives npos
// and substr keeps the whole value.
bool isFormPost(const lib::http::Request& r) {
  std::string_view type = r.header.get("Content-Type");
  type = type.substr(0, type.find(';'));
  return lib::text::asciiEqualFold(lib::text::trimSpace(type), "application/x-www-form-urlencoded");
}

}  // namespace

// The address that rate-limit keys are built from. X-Forwarded-For is read only when the peer is
// loopback, as with a proxy on the same host; from another peer the header is ignored, since a
// client can write anything into it. Without the header, the peer's own host is used.
std::string clientIP(const lib::http::Request& r) {
  std::string_view host = hostOf(r.remoteAddr);
  if (host == "127.0.0.1" || host == "::1") {
    std::string_view xff = r.header.get("X-Forwarded-For");
    if (!xff.empty()) {
      auto comma = xff.rfind(',');
      std::string_view last = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
      return std::string(lib::text::trimSpace(last));
    }
  }
  return std::string(host);
}

lib::http::Middleware perIPLimiter(lib::log::LoggerPtr log, ratelimit::LimiterPtr limiter,
                                   std::string prefix, std::int64_t limit,
                                   ratelimit::Duration window, std::function<void()> onRefused) {
  // A limit of 0 or less turns the limiter off: the handler is returned unwrapped, and onRefused
  // is never called.
  if (limit <= 0) return [](lib::http::Handler next) { return next; };
  auto key = [prefix = std::move(prefix)](const lib::http::Request& r) {
    return prefix + ":ip:" + clientIP(r);
  };
  return limiter->Middleware(key, limit, window, std::move(log), std::move(onRefused));
}

// Derives the outcome from the status the wrapped handler leaves behind, so next must have
// answered by the time it returns. A limiter's 429 is counted only if that limiter sits inside
// next.
lib::http::Handler countSignIn(std::shared_ptr<auth::Observer> observer, SignInMethod method,
                               lib::http::Handler next) {
  return [observer = std::move(observer), method, next = std::move(next)](
             lib::http::ResponseWriter& w, lib::http::Request& r) {
    next(w, r);
    int status = w.status();
    // Failure is what remains after the other cases: 401 and 404 land here, and so would a
    // redirect. 429 is told apart so that refusals do not count as failed sign-ins.
    SignInOutcome outcome = SignInOutcome::Failure;
    if (status >= 200 && status < 300) {
      outcome = SignInOutcome::Success;
    } else if (status == 429) {
      outcome = SignInOutcome::RateLimited;
    } else if (status >= 500) {
      outcome = SignInOutcome::Error;
    }
    observer->signIn(method, outcome);
  };
}

void healthz(lib::http::ResponseWriter& w, lib::http::Request&) {
  writeJSON(w, 200, lib::json::Object{{"status", "ok"}});
}

void favicon(lib::http::ResponseWriter& w, lib::http::Request&) {
  w.writeHeader(204);
}

// whoami, logout and logoutAll dereference the context's session without testing it, so they have
// to be mounted behind this guard, and whatever puts the session into the context has to run
// before it.
lib::http::Handler requireSession(lib::http::Handler next) {
  return [next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    if (!session::FromContext(r.context())) {
      lib::http::error(w, "unauthorized", 401);
      return;
    }
    next(w, r);
  };
}

lib::http::Handler whoami(user::StorePtr users, lib::log::LoggerPtr log) {
  return [users, log](lib::http::ResponseWriter& w, lib::http::Request& r) {
    auto s = session::FromContext(r.context());
    auto u = users->Get(r.context(), s->UserID);
    if (!u) {
      // The session can outlive its account. That is answered 401, as if there were no session,
      // and not 404; only other lookup errors become a 500.
      if (lib::is(u.error(), user::ErrNotFound)) {
        log->warn("session references missing user",
                  {{"user_id", s->UserID}, {"session_id", session::fingerprint(s->ID)}});
        lib::http::error(w, "unauthorized", 401);
      } else {
        log->error("user lookup failed", {{"error", u.error()}, {"user_id", s->UserID}});
        lib::http::error(w, "internal server error", 500);
      }
      return;
    }
    auto roles = users->Roles(r.context(), s->UserID);
    if (!roles) {
      log->error("roles lookup failed", {{"error", roles.error()}, {"user_id", s->UserID}});
      lib::http::error(w, "internal server error", 500);
      return;
    }
    // Stays default-constructed when the store gives no role list, whereas a list that is present
    // but empty becomes an empty array.
    lib::json::Value roleList;
    if (*roles) {
      lib::json::Array names;
      for (const auto& name : **roles)
        names.emplace_back(name);
      roleList = std::move(names);
    }
    writeJSON(w, 200,
              lib::json::Object{{"email", u->Email},
                                {"roles", std::move(roleList)},
                                {"user_id", u->ID},
                                {"username", u->Username}});
  };
}

lib::http::Handler logout(session::StorePtr sessions, audit::LoggerPtr audit,
                          lib::log::LoggerPtr log) {
  return [sessions, audit, log](lib::http::ResponseWriter& w, lib::http::Request& r) {
    auto s = session::FromContext(r.context());
    // Revoked before the cookie is cleared: on failure the browser keeps its cookie and can try
    // again, instead of losing it while the session lives on.
    if (auto st = sessions->Revoke(r.context(), s->ID); !st) {
      log->error("logout: revoke failed",
                 {{"error", st.error()}, {"session_id", session::fingerprint(s->ID)}});
      lib::http::error(w, "internal server error", 500);
      return;
    }
    // Must come before the redirect or the JSON, because a cookie is changed through a response
    // header.
    session::ClearCookie(w);
    audit->Record(auditEvent(r, "logout", s->UserID, true, "session revoked"));
    // A plain HTML form gets a page to land on: 303 makes the browser fetch /login with GET. Other
    // callers get JSON.
    if (isFormPost(r)) {
      lib::http::redirect(w, r, "/login", 303);
      return;
    }
    writeJSON(w, 200, lib::json::Object{{"status", "logged out"}});
  };
}

// Works by user id rather than session id, so the session making the request ends too. As in
// logout, a failed revoke leaves the cookie in place and records no audit event. The answer is
// JSON even for a form post.
lib::http::Handler logoutAll(session::StorePtr sessions, audit::LoggerPtr audit,
                             lib::log::LoggerPtr log) {
  return [sessions, audit, log](lib::http::ResponseWriter& w, lib::http::Request& r) {
    auto s = session::FromContext(r.context());
    if (auto st = sessions->RevokeAllByUser(r.context(), s->UserID); !st) {
      log->error("logout-all: revoke failed", {{"error", st.error()}, {"user_id", s->UserID}});
      lib::http::error(w, "internal server error", 500);
      return;
    }
    session::ClearCookie(w);
    audit->Record(auditEvent(r, "logout_all", s->UserID, true, "all sessions revoked"));
    writeJSON(w, 200, lib::json::Object{{"status", "all sessions revoked"}});
  };
}

}  // namespace auth::server
