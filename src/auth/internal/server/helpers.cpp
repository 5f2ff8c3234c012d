#include "auth/internal/server/helpers.hpp"

#include "auth/internal/server/auth.hpp"

#include <chrono>

#include "auth/internal/server/budgets.hpp"
#include "auth/internal/server/handlers.hpp"
#include "auth/internal/session/session.hpp"
#include "lib/text/text.hpp"

namespace auth::server {

void writeJSON(lib::http::ResponseWriter& w, int status, const lib::json::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  auto text = lib::json::write(v);
  if (!text) return;
  text->push_back('\n');
  w.write(*text);
}

bool decodeBody(lib::http::Request& r, const std::function<void(lib::json::Fields&)>& fn) {
  auto body = r.readBody();
  return body && lib::json::decode(*body, fn).has_value();
}

std::optional<std::string> issueSession(lib::http::ResponseWriter& w, lib::http::Request& r,
                                        const session::Store& sessions, const lib::log::Logger& log,
                                        std::int64_t userID, const config::Config& cfg,
                                        SignedInWith with) {
  auto id = session::GenerateID();
  if (!id) {
    lib::http::error(w, "internal server error", 500);
    return std::nullopt;
  }
  auto now = std::chrono::system_clock::now();
  auto expires = now + cfg.SessionTTL;
  session::Session s{
      .ID = *id,
      .UserID = userID,
      .CreatedAt = now,
      .ExpiresAt = expires,
      .IP = clientIP(r),
      .UserAgent = storedUserAgent(r),
      .Method = std::string(with.method),
      .CredentialID = std::string(with.credentialID),
  };
  // The sign-in has been judged: the row is written even if the client has gone.
  if (auto st = sessions.Create(judgedContext(), s); !st) {
    log.error("session create failed", {{"error", st.error()}});
    lib::http::error(w, "internal server error", 500);
    return std::nullopt;
  }
  session::SetCookie(w, *id, cfg.SessionHMACKey, cfg.CookieSecure(), expires);
  return *id;
}

audit::Event auditEvent(const lib::http::Request& r, std::string_view type, std::int64_t userID,
                        bool ok, std::string_view detail) {
  return audit::Event{
      .UserID = userID,
      .Type = std::string(type),
      .OK = ok,
      .Detail = std::string(detail),
      .IP = clientIP(r),
      .UserAgent = storedUserAgent(r),
  };
}

std::string storedUserAgent(const lib::http::Request& r) {
  return lib::text::utf8Prefix(r.header.get("User-Agent"), kStoredUserAgentBytes);
}

}  // namespace auth::server

// ----- enrolment rules -----

namespace auth::server {

std::optional<user::User> authHandler::resolveRegistrationUser(lib::http::ResponseWriter& w,
                                                               lib::http::Request& r,
                                                               std::string_view email,
                                                               std::string_view inviteToken) const {
  auto existing = users->GetByEmail(r.context(), email);
  if (!existing && lib::is(existing.error(), user::ErrNotFound)) {
    if (inviteToken.empty()) {
      lib::http::error(w, "registration requires an invite", 403);
      return std::nullopt;
    }
    auto found = invites->Validate(r.context(), inviteToken);
    if (found.error) {
      lib::http::error(w, "invalid or expired invite", 400);
      return std::nullopt;
    }
    if (auto st = user::ValidateUsername(found.invite.Username); !st) {
      lib::http::error(w, st.error().text(), 400);
      return std::nullopt;
    }
    // The request's e-mail only chose this path; the account is the invite's.
    auto created =
        users->Create(r.context(), user::NormalizeEmail(found.invite.Email), found.invite.Username);
    if (!created) {
      if (lib::is(created.error(), user::ErrConflict)) {
        lib::http::error(w, "email or username already taken", 409);
      } else {
        log->error("create user failed", {{"error", created.error()}});
        lib::http::error(w, "internal server error", 500);
      }
      return std::nullopt;
    }
    return *created;
  }
  if (!existing) {
    log->error("get user failed", {{"error", existing.error()}});
    lib::http::error(w, "internal server error", 500);
    return std::nullopt;
  }
  // A suspended account is refused as an active one is: it exists, and enrolling more factors
  // must not bring it back.
  if (existing->Status == "active" || existing->Status == user::kStatusSuspended) {
    lib::http::error(w, "account already exists; use /login", 409);
    return std::nullopt;
  }
  if (inviteToken.empty()) {
    lib::http::error(w, "registration requires an invite", 403);
    return std::nullopt;
  }
  // A pending account continues with its invite, also once its first enrolment consumed it.
  auto found = invites->Validate(r.context(), inviteToken);
  bool usable = !found.error || (found.error->identity() == &invite::ErrConsumed &&
                                 found.invite.ExpiresAt > std::chrono::system_clock::now());
  if (!usable || user::NormalizeEmail(found.invite.Email) != existing->Email) {
    lib::http::error(w, "invalid or expired invite", 400);
    return std::nullopt;
  }
  return *existing;
}

lib::Result<Enrolment> authHandler::activateIfReady(const lib::Context& ctx,
                                                    std::int64_t userID) const {
  auto passkeys = users->CountCredentials(ctx, userID);
  if (!passkeys) return lib::fail(passkeys.error());
  auto verified = totp->HasVerified(ctx, userID);
  std::int64_t enrolled = *passkeys + (verified && *verified ? 1 : 0);
  std::int64_t threshold = cfg.MinCredentialsForActive < 1 ? 1 : cfg.MinCredentialsForActive;
  if (enrolled < threshold) return Enrolment{enrolled, "pending"};
  if (auto st = users->SetStatus(ctx, userID, "active"); !st) return lib::fail(st.error());
  if (auto st = users->AssignRole(ctx, userID, "player"); !st) {
    log->warn("assign player role failed", {{"error", st.error()}, {"user_id", userID}});
  }
  return Enrolment{enrolled, "active"};
}

void authHandler::consumeInvite(lib::http::Request& r, std::string_view inviteToken) const {
  if (inviteToken.empty()) return;
  if (auto st = invites->Consume(r.context(), inviteToken); !st) {
    log->warn("consume invite failed", {{"error", st.error()}});
  }
}

}  // namespace auth::server
