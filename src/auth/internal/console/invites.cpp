// The console's invite routes: the listing by status, a new invite (checked as the invite tool
// checks its flags) with its link shown once, and revoking an address's invites. On the worker
// pool.
#include "auth/internal/console/console.hpp"
#include "auth/internal/console/params.hpp"
#include "lib/text/percent_encoding.hpp"
#include "lib/time/rfc3339.hpp"

namespace auth::console {

void Console::invites(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  Query query(r);
  admin::InviteQuery q{
      .state = query.inviteState("status"), .after = query.id("after"), .limit = kInvitesPage};
  // All the filters are read before this check; once it refuses, the answer has been written and
  // the handler only has to return.
  if (query.refused(w)) return;
  auto page = deps->op->invitesPage(r.context(), q);
  if (!page) return answerFailure(w, *deps->log, "list invites", page.error());
  lib::json::Array list;
  for (const auto& i : page->invites) {
    // The invite's own token is not among the fields: a link that was lost cannot be rebuilt from
    // this listing.
    list.emplace_back(lib::json::Object{
        {"consumed_at", timeOrNull(i.ConsumedAt)},
        {"created_at", lib::time::formatRFC3339(i.CreatedAt)},
        {"email", i.Email},
        {"expires_at", lib::time::formatRFC3339(i.ExpiresAt)},
        {"id", i.ID},
        {"revoked_at", timeOrNull(i.revokedAt)},
        {"roles", lib::json::Array(i.Roles.begin(), i.Roles.end())},
        {"status", admin::inviteStateText(i.state)},
        {"username", i.Username},
    });
  }
  // next is null when the page names no following one; otherwise it is the value for the after
  // parameter of the next request.
  writeJSON(w, 200,
            lib::json::Object{{"invites", std::move(list)},
                              {"next", page->next ? lib::json::Value(*page->next) : nullptr}});
}

void Console::createInvite(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  // validFor keeps the request type's own default unless the body brings a ttl.
  admin::InviteRequest req;
  std::string ttl;
  // A false result means that readBody has already answered, so nothing more may be written.
  if (!readBody(w, r, [&](lib::json::Fields& f) {
        f.field("email", req.email);
        f.field("username", req.username);
        f.field("roles", req.roles);
        f.field("ttl", ttl);
      })) {
    return;
  }
  // Only these two are required here; an empty list of roles passes on to the operation.
  if (req.email.empty() || req.username.empty()) {
    lib::http::error(w, "email and username are required", 400);
    return;
  }
  if (!ttl.empty()) {
    // The invite tool's -ttl: a duration without days.
    auto d = parseValidity("ttl", ttl, false);
    if (!d) {
      lib::http::error(w, d.error().text(), 400);
      return;
    }
    req.validFor = *d;
  }
  // Everything checked above is refused before the operation runs, so a bad body or ttl creates no
  // invite.
  auto issued = deps->op->createInvite(r.context(), actorOf(*deps, r), req);
  if (!issued) return answerFailure(w, *deps->log, "create invite", issued.error());
  // The address, name and roles come from the operation's result, not from the request. The token
  // is percent-encoded because it stands in a query string, where a character such as & or + would
  // otherwise change its meaning.
  writeJSON(w, 200,
            lib::json::Object{
                {"email", issued->email},
                {"expires_at", lib::time::formatRFC3339(issued->issued.expiresAt)},
                {"link", deps->origin +
                             "/register?token=" + lib::text::percentEncode(issued->issued.token)},
                {"roles", lib::json::Array(issued->roles.begin(), issued->roles.end())},
                {"username", issued->username},
            });
}

void Console::revokeInvites(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  std::string email;
  if (!readBody(w, r, [&](lib::json::Fields& f) { f.field("email", email); })) return;
  // Without this check an empty address would reach the operation as if it named someone.
  if (email.empty()) {
    lib::http::error(w, "email is required", 400);
    return;
  }
  // The operation gets the admin as its actor along with the address, and its result goes back
  // unchanged as "revoked".
  auto revoked = deps->op->revokeInvites(r.context(), actorOf(*deps, r), email);
  if (!revoked) return answerFailure(w, *deps->log, "revoke invites", revoked.error());
  writeJSON(w, 200, lib::json::Object{{"revoked", *revoked}});
}

}  // namespace auth::console
