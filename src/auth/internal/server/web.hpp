#pragma once

#include "auth/internal/invite/store.hpp"
#include "lib/http/http.hpp"

namespace auth::server {

// POST /api/invite: whom an invite is for, or why it cannot be used. Looks only; never consumes,
// never logs. Every answer is JSON.
lib::http::Handler inviteHandler(invite::StorePtr invites);

}  // namespace auth::server
