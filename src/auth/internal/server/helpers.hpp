#pragma once

// What the auth handlers share: JSON in and out, issuing a session with its cookie, and the
// request's address and browser as sessions and audit rows keep them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/internal/audit/audit.hpp"
#include "auth/internal/config/config.hpp"
#include "auth/internal/session/store.hpp"
#include "lib/http/http.hpp"
#include "lib/http/json_answer.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"

namespace auth::server {

using lib::http::writeJSON;

// A JSON body into the fields fn declares; false when it is unreadable or does not decode.
bool decodeBody(lib::http::Request& r, const std::function<void(lib::json::Fields&)>& fn);

// How a session was signed in: kept with it, so removing that factor ends the session.
struct SignedInWith {
  std::string_view method;        // session::kMethodPasskey, kMethodCode, or empty
  std::string_view credentialID;  // the passkey's raw id
};

// Creates a session row for userID and sets the cookie; call before writing anything. On
// failure the answer is already written (403 "account suspended" when a suspension overtook
// the sign-in, else 500) and nullopt comes back.
std::optional<std::string> issueSession(lib::http::ResponseWriter& w, lib::http::Request& r,
                                        const session::Store& sessions, const lib::log::Logger& log,
                                        std::int64_t userID, const config::Config& cfg,
                                        SignedInWith with = {});

// The User-Agent as sessions and audit rows keep it: valid UTF-8, at most this many bytes, so
// an unauthenticated request cannot make the server store a megabyte.
inline constexpr std::size_t kStoredUserAgentBytes = 512;
std::string storedUserAgent(const lib::http::Request& r);

// An audit event from the request's client address and User-Agent.
audit::Event auditEvent(const lib::http::Request& r, std::string_view type, std::int64_t userID,
                        bool ok, std::string_view detail);

}  // namespace auth::server
