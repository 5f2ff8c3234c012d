#pragma once

// The sign-in and registration pages, compiled in and served with a fresh CSP nonce, and the
// lookups those pages make of an invite or a recovery link before enrolling.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "auth/internal/invite/store.hpp"
#include "auth/internal/recovery/store.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/http/http.hpp"

namespace auth::server {

// The compiled-in page files: "web/login.html" and the like.
const std::map<std::string_view, std::string_view>& webFS();

// 16 random bytes, standard base64 with padding (24 characters).
std::string CspNonce();

// A handler serving web/<name> with a fresh nonce per answer and the shared style and script
// inlined ("__SHARED_CSS__", "__SHARED_JS__"; for the account page and the console also
// "__SHELL_CSS__", "__SHELL_JS__" and the console's top bar "__ADMIN_NAV__"). Fails when the page
// is not compiled in.
lib::Result<lib::http::Handler> servePage(std::string_view name);

// A placeholder of a page and what takes its place, made afresh for each answer on the
// handler's thread; a failure answers 500.
struct PageSlot {
  std::string placeholder;
  std::function<lib::Result<std::string>(lib::http::Request&)> fill;
};
// servePage with the slots filled in.
lib::Result<lib::http::Handler> servePage(std::string_view name, std::vector<PageSlot> slots);

// POST /api/invite: whom an invite is for, or why it cannot be used. Looks only; never consumes,
// never logs. Every answer is JSON.
lib::http::Handler inviteHandler(invite::StorePtr invites);

// POST /api/recovery: the same for a recovery link, answered as a used, expired or unknown
// invite is; also what using the link will remove, and 403 for a suspended account.
lib::http::Handler recoveryHandler(recovery::StorePtr recoveries, user::StorePtr users);

}  // namespace auth::server
