// The console's member routes: the listing, one member's page data, and the changes an admin
// makes to a member (suspension, sign-outs, recovery links, roles), each through the operator's
// operation, which writes its audit event with the admin as its actor. On the worker pool.
#include <algorithm>

#include "auth/internal/console/console.hpp"
#include "auth/internal/console/params.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/text/percent_encoding.hpp"
#include "lib/time/rfc3339.hpp"

namespace auth::console {
namespace {

// An empty vector becomes an empty JSON array, not null, so clients can loop over it without a
// check.
lib::json::Array strings(const std::vector<std::string>& v) {
  return lib::json::Array(v.begin(), v.end());
}

// The AAGUID in its usual 8-4-4-4-12 form, as `site members show` writes it.
std::string uuidText(const std::string& raw) {
  // A value that is not exactly 16 bytes yields an empty string, and so never reaches the cuts
  // below, which count on 32 hex digits.
  if (raw.size() != 16) return "";
  std::string hex = lib::crypto::hexEncode(raw);
  // The cuts fall after digits 8, 12, 16 and 20: the bytes 0x10 to 0x19 followed by 0x20 to 0x25
  // give "10111213-1415-1617-1819-202122232425".
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// The member the path names; nullopt (answered 404, as an unknown one is) when the id is no id.
std::optional<std::int64_t> memberID(lib::http::ResponseWriter& w, const lib::http::Request& r) {
  // Callers return at once on nullopt, since the 404 is already written; each member route calls
  // this before it reads a body or touches the operator.
  auto id = parseID(r.pathValue("id"));
  if (!id) lib::http::error(w, "member not found", 404);
  return id;
}

}  // namespace

void Console::members(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  Query query(r);
  admin::MemberQuery q{.prefix = query.text("q"),
                       .status = query.memberStatus("status"),
                       .role = query.role("role"),
                       .after = query.id("after"),
                       .limit = kMembersPage};
  // One check after all the filters are read; when it refuses, the search is not run.
  if (query.refused(w)) return;
  auto page = deps->op->searchMembers(r.context(), q);
  if (!page) return answerFailure(w, *deps->log, "search members", page.error());
  lib::json::Array list;
  for (const auto& m : page->members) {
    // Some keys differ from those of the single member's answer: here last_sign_in_at and totp,
    // there last_sign_in and authenticator_app. In this listing passkeys comes straight from the
    // row, there it is a list of objects.
    list.emplace_back(lib::json::Object{{"created_at", lib::time::formatRFC3339(m.CreatedAt)},
                                        {"email", m.Email},
                                        {"id", m.ID},
                                        {"last_sign_in_at", timeOrNull(m.lastLoginAt)},
                                        {"passkeys", m.passkeys},
                                        {"roles", strings(m.Roles)},
                                        {"status", statusText(m.Status)},
                                        {"totp", m.authenticatorApp},
                                        {"username", m.Username}});
  }
  // The next value goes back as the after parameter to fetch the following page; null means that
  // the page named none.
  writeJSON(w, 200,
            lib::json::Object{{"members", std::move(list)},
                              {"next", page->next ? lib::json::Value(*page->next) : nullptr}});
}

void Console::member(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto id = memberID(w, r);
  if (!id) return;
  const auto& ctx = r.context();
  // The summary is read first so that a failure for this id, such as an unknown member, is
  // answered before the three further reads.
  auto summary = deps->op->summaryOf(ctx, *id);
  if (!summary) return answerFailure(w, *deps->log, "member", summary.error());
  auto passkeys = deps->op->passkeys(ctx, *id);
  auto sessions = deps->op->liveSessions(ctx, *id);
  auto events = deps->op->recentEvents(ctx, *id, kMemberEvents);
  // The three reads have all run by now, and the first failure in this order gives the answer; a
  // partial page is never sent. The pointer refers into the results above, which live until the
  // handler returns.
  const lib::Error* failed = !passkeys   ? &passkeys.error()
                             : !sessions ? &sessions.error()
                             : !events   ? &events.error()
                                         : nullptr;
  if (failed != nullptr) return answerFailure(w, *deps->log, "member", *failed);
  lib::json::Array keys, live, trail;
  for (const auto& p : *passkeys) {
    // The credential's id is raw bytes, which JSON text cannot carry as they are, hence base64url.
    keys.emplace_back(lib::json::Object{{"aaguid", uuidText(p.AAGUID)},
                                        {"authenticator", p.authenticator},
                                        {"created_at", lib::time::formatRFC3339(p.CreatedAt)},
                                        {"id", lib::crypto::base64UrlEncode(p.ID)},
                                        {"last_used_at", timeOrNull(p.lastUsedAt)}});
  }
  for (const auto& s : *sessions) {
    // handle is what endSession expects back in its body to end this one session.
    live.emplace_back(lib::json::Object{{"created_at", lib::time::formatRFC3339(s.CreatedAt)},
                                        {"expires_at", lib::time::formatRFC3339(s.ExpiresAt)},
                                        {"handle", s.handle},
                                        {"id_prefix", s.idPrefix},
                                        {"ip", s.IP},
                                        {"user_agent", s.UserAgent}});
  }
  for (const auto& e : *events) {
    trail.emplace_back(lib::json::Object{{"at", lib::time::formatRFC3339(e.at)},
                                         {"detail", e.Detail},
                                         {"ip", e.IP},
                                         {"ok", e.OK},
                                         {"type", e.Type},
                                         {"user_agent", e.UserAgent}});
  }
  // The three lists are moved into the answer and are empty or unspecified afterwards, so this has
  // to stay their last use.
  writeJSON(w, 200,
            lib::json::Object{{"authenticator_app", summary->authenticatorApp},
                              {"created_at", lib::time::formatRFC3339(summary->CreatedAt)},
                              {"email", summary->Email},
                              {"events", std::move(trail)},
                              {"id", summary->ID},
                              {"last_sign_in", timeOrNull(summary->lastLoginAt)},
                              {"passkeys", std::move(keys)},
                              {"roles", strings(summary->Roles)},
                              {"sessions", std::move(live)},
                              {"status", statusText(summary->Status)},
                              {"username", summary->Username}});
}

void Console::suspend(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto id = memberID(w, r);
  if (!id) return;
  auto done = deps->op->suspendMember(r.context(), actorOf(*deps, r), *id);
  if (!done) return answerFailure(w, *deps->log, "suspend member", done.error());
  // The status is written as a constant because a successful operation leaves the member suspended
  // either way. Suspending someone twice is no error: changed is false the second time, and
  // was_suspended comes out true.
  writeJSON(w, 200,
            lib::json::Object{{"sessions_revoked", done->sessionsRevoked},
                              {"status", statusText(MemberStatus::Suspended)},
                              {"was_suspended", !done->changed}});
}

void Console::reactivate(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto id = memberID(w, r);
  if (!id) return;
  auto status = deps->op->reactivateMember(r.context(), actorOf(*deps, r), *id);
  if (!status) return answerFailure(w, *deps->log, "reactivate member", status.error());
  // The status is the one the operation reports, not an assumed "active".
  writeJSON(w, 200, lib::json::Object{{"status", statusText(*status)}});
}

void Console::signOut(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto id = memberID(w, r);
  if (!id) return;
  auto revoked = deps->op->signOutMember(r.context(), actorOf(*deps, r), *id);
  if (!revoked) return answerFailure(w, *deps->log, "sign member out", revoked.error());
  writeJSON(w, 200, lib::json::Object{{"sessions_revoked", *revoked}});
}

void Console::endSession(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto id = memberID(w, r);
  if (!id) return;
  std::string handle;
  if (!readBody(w, r, [&](lib::json::Fields& f) { f.field("handle", handle); })) return;
  // An empty handle can match no session, so it gets a 404 here and the operation is not called.
  if (handle.empty()) {
    lib::http::error(w, "session not found", 404);
    return;
  }
  // This operation returns only a status, so the answer below is a fixed word instead of a count.
  if (auto st = deps->op->endSession(r.context(), actorOf(*deps, r), *id, handle); !st) {
    return answerFailure(w, *deps->log, "end session", st.error());
  }
  writeJSON(w, 200, lib::json::Object{{"status", "revoked"}});
}

void Console::recover(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto id = memberID(w, r);
  if (!id) return;
  // Fields the body leaves out keep the defaults of the request type, validFor among them when
  // there is no ttl.
  admin::RecoveryRequest req;
  std::string ttl;
  if (!readBody(w, r, [&](lib::json::Fields& f) {
        f.field("remove_passkeys", req.removePasskeys);
        f.field("remove_totp", req.removeTOTP);
        f.field("ttl", ttl);
      })) {
    return;
  }
  if (!ttl.empty()) {
    // The last argument is true here, whereas createInvite passes false to refuse durations given
    // in days.
    auto d = parseValidity("ttl", ttl, true);
    if (!d) {
      lib::http::error(w, d.error().text(), 400);
      return;
    }
    req.validFor = *d;
  }
  // The link is issued only after the body and ttl have passed, so a refused request leaves the
  // member's passkeys and authenticator app as they were.
  auto issued = deps->op->issueRecovery(r.context(), actorOf(*deps, r), *id, req);
  if (!issued) return answerFailure(w, *deps->log, "issue recovery link", issued.error());
  // The token appears in this answer as part of the link, under the parameter recovery; an invite
  // uses the same page with token instead.
  writeJSON(w, 200,
            lib::json::Object{{"expires_at", lib::time::formatRFC3339(issued->expiresAt)},
                              {"link", deps->origin + "/register?recovery=" +
                                           lib::text::percentEncode(issued->token)}});
}

void Console::roles(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto id = memberID(w, r);
  if (!id) return;
  std::vector<std::string> add, remove;
  if (!readBody(w, r, [&](lib::json::Fields& f) {
        f.field("add", add);
        f.field("remove", remove);
      })) {
    return;
  }
  // Either list may be empty, but a request with both empty asks for nothing and is refused.
  if (add.empty() && remove.empty()) {
    lib::http::error(w, "add or remove is required", 400);
    return;
  }
  // Every name in both lists is checked before changeRoles is called, so one bad name means that
  // no role changes.
  for (const auto* names : {&add, &remove}) {
    for (const auto& name : *names) {
      if (auto st = admin::validateRoleName(name); !st) {
        lib::http::error(w, "invalid role \"" + name + "\": " + st.error().text(), 400);
        return;
      }
      // Comparing the addresses tells which list is being walked, so the overlap is looked for
      // once, from the add side. With add ["editor"] and remove ["editor"] the first name already
      // ends in a 400, since the result would depend on the order of the two steps. A name
      // repeated within one list is not refused here.
      if (names == &add && std::find(remove.begin(), remove.end(), name) != remove.end()) {
        lib::http::error(w, "role \"" + name + "\" is both added and removed", 400);
        return;
      }
    }
  }
  auto change = deps->op->changeRoles(r.context(), actorOf(*deps, r), *id, add, remove);
  if (!change) return answerFailure(w, *deps->log, "change roles", change.error());
  // Names that needed no change are reported in already_held and not_held with a 200, apart from
  // those granted or removed; roles is the set the operation reports as held.
  writeJSON(w, 200,
            lib::json::Object{{"already_held", strings(change->alreadyHeld)},
                              {"granted", strings(change->granted)},
                              {"not_held", strings(change->notHeld)},
                              {"removed", strings(change->removed)},
                              {"roles", strings(change->held)}});
}

}  // namespace auth::console
