#include "auth/internal/server/web.hpp"

#include "auth/internal/server/helpers.hpp"

namespace auth::server {
namespace {

void jsonError(lib::http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, lib::json::Object{{"error", message}});
}

}  // namespace

lib::http::Handler inviteHandler(invite::StorePtr invites) {
  return [invites](lib::http::ResponseWriter& w, lib::http::Request& r) {
    std::string token;
    auto body = r.readBody();
    if (!body || !lib::json::decode(*body, [&](lib::json::Fields& f) { f.field("token", token); })) {
      jsonError(w, 400, "invalid body");
      return;
    }
    if (token.empty()) {
      jsonError(w, 400, "token is required");
      return;
    }
    auto found = invites->Validate(r.context(), token);
    if (found.error) {
      // Compared by identity, not through wrapping.
      const lib::Sentinel* id = found.error->identity();
      if (id == &invite::ErrConsumed) {
        jsonError(w, 410, "this invite has already been used");
      } else if (id == &invite::ErrExpired) {
        jsonError(w, 410, "this invite has expired");
      } else {
        jsonError(w, 404, "invite not found");
      }
      return;
    }
    writeJSON(w, 200,
              lib::json::Object{{"email", found.invite.Email},
                                {"username", found.invite.Username}});
  };
}

}  // namespace auth::server
