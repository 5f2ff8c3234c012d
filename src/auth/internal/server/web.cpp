// The compiled-in pages, served with the shared style and script inlined under a fresh nonce, and
// the invite and recovery-link lookups. On the worker pool.
#include "auth/internal/server/web.hpp"

#include "auth/internal/server/helpers.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"

namespace auth::server {
namespace {

// A missing name yields an empty view, so a page lacking a shared piece is still served with an
// empty style or script element. The view points into webFS()'s own storage and copies nothing.
std::string_view webFile(std::string_view name) {
  auto it = webFS().find(name);
  return it == webFS().end() ? std::string_view() : it->second;
}

// The account page's and the console's common pieces, where a page names them: their layout
// (shell.css), script (shell.js) and the console's top bar (admin_nav.html).
std::string inlineShell(std::string_view page, const std::string& nonce) {
  // The top bar goes in first, so a shell placeholder inside it would be filled by the two
  // replacements that follow.
  std::string body = lib::text::replaceAll(page, "__ADMIN_NAV__", webFile("admin_nav.html"));
  body = lib::text::replaceAll(
      body, "__SHELL_CSS__",
      "<style nonce=\"" + nonce + "\">" + std::string(webFile("shell.css")) + "</style>");
  return lib::text::replaceAll(
      body, "__SHELL_JS__",
      "<script nonce=\"" + nonce + "\">" + std::string(webFile("shell.js")) + "</script>");
}

// The page's script reads these lookups as JSON, so their errors are objects with an "error"
// field, not the output of lib::http::error.
void jsonError(lib::http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, lib::json::Object{{"error", message}});
}

}  // namespace

// Called once per answer: the tags and the Content-Security-Policy header must carry the same
// value, so the result is passed along and not made again. 15 of the bytes give 20 characters, and
// the last one gives two more and "==".
std::string CspNonce() {
  return lib::crypto::base64Encode(lib::crypto::randomBytes(16));
}

lib::Result<lib::http::Handler> servePage(std::string_view name) {
  return servePage(name, {});
}

// Looks the page up when the handler is built, so a missing page fails there and not on a request.
// The handler captures views of the compiled-in text, which must outlive it, and owns its slots.
lib::Result<lib::http::Handler> servePage(std::string_view name, std::vector<PageSlot> slots) {
  auto page = webFS().find(name);
  if (page == webFS().end()) {
    return lib::fail("servePage: open " + std::string(name) + ": file does not exist");
  }
  std::string_view text = page->second;
  std::string_view css = webFile("shared.css");
  std::string_view js = webFile("shared.js");
  return [text, css, js, slots = std::move(slots)](lib::http::ResponseWriter& w,
                                                   lib::http::Request& r) {
    // A copy for each request, as the captured text is shared by all answers.
    std::string filled(text);
    for (const auto& slot : slots) {
      auto part = slot.fill(r);
      // Nothing has been written yet, so a failed slot can still turn the whole answer into a 500.
      if (!part) {
        lib::http::error(w, "internal server error", 500);
        return;
      }
      // Slots apply in their given order, so a later slot also replaces its placeholder inside a
      // part filled earlier.
      filled = lib::text::replaceAll(filled, slot.placeholder, *part);
    }
    std::string nonce = CspNonce();
    // Runs after the slots, so a filled part may use __NONCE__ itself. The styles, scripts and top
    // bar are inserted later, and a __NONCE__ in them would stay as written.
    std::string body = lib::text::replaceAll(filled, "__NONCE__", nonce);
    body = lib::text::replaceAll(body, "__SHARED_CSS__",
                                 "<style nonce=\"" + nonce + "\">" + std::string(css) + "</style>");
    body = lib::text::replaceAll(
        body, "__SHARED_JS__", "<script nonce=\"" + nonce + "\">" + std::string(js) + "</script>");
    body = inlineShell(body, nonce);
    // With default-src 'none', each kind of resource needs its own entry. Inline styles and
    // scripts run only with this answer's nonce, and data: images are allowed, the form in which
    // totpSetupBegin returns its QR code.
    w.header().set("Content-Security-Policy",
                   "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" +
                       nonce +
                       "'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
                       "base-uri 'none'; form-action 'self'");
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(body);
  };
}

lib::http::Handler inviteHandler(invite::StorePtr invites) {
  return [invites](lib::http::ResponseWriter& w, lib::http::Request& r) {
    std::string token;
    auto body = r.readBody();
    if (!body ||
        !lib::json::decode(*body, [&](lib::json::Fields& f) { f.field("token", token); })) {
      jsonError(w, 400, "invalid body");
      return;
    }
    // A body without the field decodes with token still empty, so a missing and an empty token get
    // the same answer.
    if (token.empty()) {
      jsonError(w, 400, "token is required");
      return;
    }
    auto found = invites->Validate(r.context(), token);
    if (found.error) {
      // Compared by identity, not through wrapping.
      const lib::Sentinel* id = found.error->identity();
      // A used or expired invite answers 410, so the page can say why it no longer works; other
      // errors end in the 404.
      if (id == &invite::ErrConsumed) {
        jsonError(w, 410, "this invite has already been used");
      } else if (id == &invite::ErrExpired) {
        jsonError(w, 410, "this invite has expired");
      } else {
        jsonError(w, 404, "invite not found");
      }
      return;
    }
    writeJSON(
        w, 200,
        lib::json::Object{{"email", found.invite.Email}, {"username", found.invite.Username}});
  };
}

lib::http::Handler recoveryHandler(recovery::StorePtr recoveries, user::StorePtr users) {
  return [recoveries, users](lib::http::ResponseWriter& w, lib::http::Request& r) {
    std::string token;
    auto body = r.readBody();
    if (!body ||
        !lib::json::decode(*body, [&](lib::json::Fields& f) { f.field("token", token); })) {
      jsonError(w, 400, "invalid body");
      return;
    }
    if (token.empty()) {
      jsonError(w, 400, "token is required");
      return;
    }
    auto found = recoveries->Validate(r.context(), token);
    // Null when validation succeeded, so neither comparison below can match.
    const lib::Sentinel* id = found.error ? found.error->identity() : nullptr;
    if (id == &recovery::ErrConsumed) {
      jsonError(w, 410, "this invite has already been used");
      return;
    }
    if (id == &recovery::ErrExpired) {
      jsonError(w, 410, "this invite has expired");
      return;
    }
    // Folds a link error into the account result: users->Get runs only for a valid link, and an
    // unknown link and an unreadable account both reach the 404 below.
    auto account = found.error ? lib::Result<user::User>(lib::fail(*found.error))
                               : users->Get(r.context(), found.link.UserID);
    // Tested before the Active check, which would otherwise answer 404 for a suspended account.
    if (account && account->Status == MemberStatus::Suspended) {
      jsonError(w, 403, "account suspended");
      return;
    }
    if (!account || account->Status != MemberStatus::Active) {
      jsonError(w, 404, "invite not found");
      return;
    }
    writeJSON(w, 200,
              lib::json::Object{{"email", account->Email},
                                {"removes_app", found.link.removeTotp},
                                {"removes_passkeys", found.link.removePasskeys},
                                {"username", account->Username}});
  };
}

}  // namespace auth::server
