// `site members`: listing, showing, suspending, reactivating and signing out members, changing
// their roles, and recovery links: the shell's door to the operations the admin console shares,
// each change audited with no actor (the operator's shell).
#include "site/admin/members.hpp"

#include <algorithm>
#include <cstdio>

#include "auth/admin.hpp"
#include "auth/cmd/invite/cli.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"
#include "lib/time/duration.hpp"
#include "lib/time/rfc3339.hpp"

namespace site::admin {
namespace {

// Looks up, changes and prints member accounts for the operator's shell. Apart from list, every
// handler goes through findMember, which opens the pool, resolves the e-mail address and hands
// back the Operator together with the member. The handler then acts on the member's ID and prints
// the outcome as JSON or text. Checks of flag values come before the connection, so a wrong
// command line fails without reaching the database. Failures are returned as a Status, from which
// runGroup prints one line and picks the exit status.
constexpr std::string_view kUsage = R"(usage: site members COMMAND [flags]

  list [--status active|pending|suspended] [--json]
        one line per member: id, e-mail, user name, status, passkeys, authenticator app,
        last sign-in, roles
  show EMAIL [--json]
        status, roles, passkeys, authenticator app, live sessions, last 20 audit events
  role EMAIL [--add ROLE]... [--remove ROLE]... [--json]
        grant and take away roles, all in one step or none: a name that is not a role (see
        site roles list) refuses the whole command; adding a role held or removing one not
        held changes nothing and is reported
  suspend EMAIL [--json]
        refuse every sign-in (403 "account suspended") and revoke all live sessions
  reactivate EMAIL [--json]
        end a suspension: the account gets back the status it had
  sign-out EMAIL [--json]
        revoke all live sessions; prints how many
  recover EMAIL [--ttl 24h] [--remove-passkeys] [--remove-totp] [--base-url URL] [--json]
        print a one-time link (/register?recovery=...) with which the member enrols one new
        passkey or authenticator app; --remove-passkeys / --remove-totp delete the old ones and
        revoke all sessions when the link is used, not before; --base-url as for invite

Every command reads AUTH_POSTGRES_DSN from the environment, or else from the settings file
(--env-file, default /etc/vontra-site/env). Exit status 0 on success, 2 for a duration too
large, 1 on any other failure.
)";

// Each call starts a new kStepTimeout, so a handler that looks a member up and then changes it
// gives each of the two steps its own ten seconds.
lib::Context stepContext() {
  return lib::Context::background().withTimeout(kStepTimeout);
}

// What findMember hands to a handler. user holds what the lookup read: the changes take only its
// ID, so user.Status still shows the status from before them.
struct Member {
  auth::admin::Operator op;
  auth::admin::Member user;
};

// Commands that use this must declare positional = 1: runGroup then refuses a command line without
// EMAIL, and at(0) below cannot throw.
lib::Result<Member> findMember(const Args& args) {
  auto pool = connect(args);
  if (!pool) return lib::fail(pool.error());
  auth::admin::Operator op(*pool);
  const std::string& email = args.positional.at(0);
  auto u = op.memberByEmail(stepContext(), email);
  if (!u) {
    // Only this error gets a wording of its own, with the address in normalized form; the others
    // pass through with their chain intact for runGroup to look at.
    if (lib::is(u.error(), auth::admin::ErrUnknownMember)) {
      return lib::fail("unknown member " + auth::admin::NormalizeEmail(email));
    }
    return lib::fail(u.error());
  }
  return Member{op, *u};
}

// Adds a plain "s", so it fits only words with a regular plural: 1 gives "1 session", 0 gives "0
// sessions".
std::string plural(std::int64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

lib::Status list(const Args& args) {
  // Stays empty without --status. A value that parseMemberStatus does not know is refused before
  // connecting, rather than being taken for no filter.
  std::optional<auth::MemberStatus> status;
  if (args.has("status")) {
    status = auth::parseMemberStatus(args.value("status"));
    if (!status) return lib::fail("--status must be active, pending or suspended");
  }
  auto pool = connect(args);
  if (!pool) return lib::fail(pool.error());
  auto members = auth::admin::Operator(*pool).members(stepContext(), status);
  if (!members) return lib::fail(members.error());
  // With --json each member is an object on a line of its own, not an element of one array, so an
  // empty result prints nothing at all and still succeeds.
  for (const auto& m : *members) {
    if (args.has("json")) {
      printJSON({{"authenticator_app", m.authenticatorApp},
                 {"email", m.Email},
                 {"id", m.ID},
                 {"last_sign_in", timeOrNull(m.lastLoginAt)},
                 {"passkeys", m.passkeys},
                 {"roles", lib::json::Array(m.Roles.begin(), m.Roles.end())},
                 {"status", auth::statusText(m.Status)},
                 {"username", m.Username}});
    } else {
      // A member without a sign-in shows "never" here where JSON has null, and one without roles
      // shows "-" where JSON has an empty array.
      printLine(
          std::to_string(m.ID) + "  " + m.Email + "  " + m.Username + "  " +
          std::string(auth::statusText(m.Status)) + "  passkeys=" + std::to_string(m.passkeys) +
          "  app=" + (m.authenticatorApp ? "yes" : "no") +
          "  last_sign_in=" + (m.lastLoginAt ? lib::time::formatRFC3339(*m.lastLoginAt) : "never") +
          "  roles=" + roleList(m.Roles, ","));
    }
  }
  return {};
}

// The AAGUID in its usual 8-4-4-4-12 form.
std::string uuidText(const std::string& raw) {
  // Sixteen bytes give 32 hex digits, cut after 8, 12, 16 and 20. Any other length, empty
  // included, yields "", since substr would throw for a start past the end of a shorter string.
  if (raw.size() != 16) return "";
  std::string hex = lib::crypto::hexEncode(raw);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Reads everything before it prints the first line, so a query that fails leaves just the error
// and no half report on standard output.
lib::Status show(const Args& args) {
  auto m = findMember(args);
  if (!m) return lib::fail(m.error());
  // One context serves the four reads below: together they must finish within kStepTimeout,
  // counted from here, after findMember has spent its own.
  auto ctx = stepContext();
  auto summary = m->op.summaryOf(ctx, m->user.ID);
  if (!summary) return lib::fail(summary.error());
  auto passkeys = m->op.passkeys(ctx, m->user.ID);
  if (!passkeys) return lib::fail(passkeys.error());
  auto sessions = m->op.liveSessions(ctx, m->user.ID);
  if (!sessions) return lib::fail(sessions.error());
  auto events = m->op.recentEvents(ctx, m->user.ID, 20);
  if (!events) return lib::fail(events.error());

  const std::vector<std::string>& roleNames = summary->Roles;
  if (args.has("json")) {
    // The whole report is a single object on one line, with passkeys, sessions and events as
    // arrays inside it, unlike list, which prints a line for each member.
    lib::json::Array keys, live, trail;
    for (const auto& p : *passkeys) {
      keys.push_back(lib::json::Object{{"aaguid", uuidText(p.AAGUID)},
                                       {"authenticator", p.authenticator},
                                       {"created_at", lib::time::formatRFC3339(p.CreatedAt)},
                                       {"id", lib::crypto::base64UrlEncode(p.ID)},
                                       {"last_used_at", timeOrNull(p.lastUsedAt)}});
    }
    for (const auto& s : *sessions) {
      live.push_back(lib::json::Object{{"created_at", lib::time::formatRFC3339(s.CreatedAt)},
                                       {"expires_at", lib::time::formatRFC3339(s.ExpiresAt)},
                                       {"id_prefix", s.idPrefix},
                                       {"ip", s.IP},
                                       {"user_agent", s.UserAgent}});
    }
    for (const auto& e : *events) {
      trail.push_back(lib::json::Object{{"at", lib::time::formatRFC3339(e.at)},
                                        {"detail", e.Detail},
                                        {"ip", e.IP},
                                        {"ok", e.OK},
                                        {"type", e.Type},
                                        {"user_agent", e.UserAgent}});
    }
    printJSON({{"authenticator_app", summary->authenticatorApp},
               {"email", summary->Email},
               {"events", std::move(trail)},
               {"id", summary->ID},
               {"last_sign_in", timeOrNull(summary->lastLoginAt)},
               {"passkeys", std::move(keys)},
               {"roles", lib::json::Array(roleNames.begin(), roleNames.end())},
               {"sessions", std::move(live)},
               {"status", auth::statusText(summary->Status)},
               {"username", summary->Username}});
    return {};
  }
  printLine("member:       " + std::to_string(summary->ID));
  printLine("email:        " + summary->Email);
  printLine("username:     " + summary->Username);
  printLine("status:       " + std::string(auth::statusText(summary->Status)));
  printLine("roles:        " + roleList(roleNames, ", "));
  printLine("last sign-in: " + (summary->lastLoginAt
                                    ? lib::time::formatRFC3339(*summary->lastLoginAt)
                                    : std::string("never")));
  printLine("app:          " + std::string(summary->authenticatorApp ? "yes" : "no"));
  printLine("passkeys:     " + std::to_string(passkeys->size()));
  for (const auto& p : *passkeys) {
    const std::string& model = p.authenticator;
    // Text shows the first 16 characters of the encoded ID, which can be matched against the full
    // id in the JSON form; a shorter ID is shown whole. An authenticator without a name appears as
    // "Passkey".
    printLine("  " + lib::crypto::base64UrlEncode(p.ID).substr(0, 16) + "  " +
              std::string(model.empty() ? "Passkey" : model) + "  added " +
              lib::time::formatRFC3339(p.CreatedAt) + "  last used " +
              (p.lastUsedAt ? lib::time::formatRFC3339(*p.lastUsedAt) : "never"));
  }
  printLine("sessions:     " + std::to_string(sessions->size()) + " live");
  for (const auto& s : *sessions) {
    // An empty address prints "-" so that the columns keep their places; the user agent, which can
    // hold spaces, comes last.
    printLine("  " + s.idPrefix + "  since " + lib::time::formatRFC3339(s.CreatedAt) + "  until " +
              lib::time::formatRFC3339(s.ExpiresAt) + "  " + (s.IP.empty() ? "-" : s.IP) + "  " +
              s.UserAgent);
  }
  // The number is how many events came back, which can be lower than the 20 asked for.
  printLine("events:       last " + std::to_string(events->size()));
  for (const auto& e : *events) {
    // Here the address is the last column, so an empty one is dropped together with its separator.
    printLine("  " + lib::time::formatRFC3339(e.at) + "  " + e.Type + "  " +
              (e.OK ? "ok" : "refused") + "  " + e.Detail + (e.IP.empty() ? "" : "  " + e.IP));
  }
  return {};
}

// Suspending a member who is already suspended succeeds: changed is false, the text begins with
// "already suspended: " and JSON has was_suspended true. The revoked sessions are counted in both
// cases, so a first run that ends two sessions prints "suspended EMAIL; 2 sessions revoked". The
// status in JSON can be a constant because it holds either way.
lib::Status suspend(const Args& args) {
  auto m = findMember(args);
  if (!m) return lib::fail(m.error());
  auto done = m->op.suspendMember(stepContext(), auth::admin::Actor{}, m->user.ID);
  if (!done) return lib::fail(done.error());
  if (args.has("json")) {
    printJSON({{"email", m->user.Email},
               {"sessions_revoked", done->sessionsRevoked},
               {"status", auth::statusText(auth::MemberStatus::Suspended)},
               {"was_suspended", !done->changed}});
  } else {
    printLine((done->changed ? "suspended " : "already suspended: ") + m->user.Email + "; " +
              plural(done->sessionsRevoked, "session") + " revoked");
  }
  return {};
}

// Unlike suspend, this fails when there is nothing to do: an account that is not suspended gives
// ErrNotSuspended and exit status 1.
lib::Status reactivate(const Args& args) {
  auto m = findMember(args);
  if (!m) return lib::fail(m.error());
  auto restored = m->op.reactivateMember(stepContext(), auth::admin::Actor{}, m->user.ID);
  if (!restored) {
    if (lib::is(restored.error(), auth::admin::ErrNotSuspended)) {
      // The status named here comes from the lookup, a step earlier than the refusal itself.
      return lib::fail(m->user.Email + " is not suspended (status " +
                       std::string(auth::statusText(m->user.Status)) + ")");
    }
    return lib::fail(restored.error());
  }
  // Taken from the call's result, not from m->user.Status, which still holds the value read before
  // the change.
  const std::string status(auth::statusText(*restored));
  if (args.has("json")) {
    printJSON({{"email", m->user.Email}, {"status", status}});
  } else {
    printLine("reactivated " + m->user.Email + " (status " + status + ")");
  }
  return {};
}

// Having no live session is not an error: the command prints "0 sessions revoked" and exits with
// 0, so it can be repeated.
lib::Status signOut(const Args& args) {
  auto m = findMember(args);
  if (!m) return lib::fail(m.error());
  auto revoked = m->op.signOutMember(stepContext(), auth::admin::Actor{}, m->user.ID);
  if (!revoked) return lib::fail(revoked.error());
  if (args.has("json")) {
    printJSON({{"email", m->user.Email}, {"sessions_revoked", *revoked}});
  } else {
    printLine(plural(*revoked, "session") + " revoked");
  }
  return {};
}

// Both lists go into one changeRoles call. A call for each role would let the earlier changes
// stand when a later name is refused.
lib::Status role(const Args& args) {
  // values and not value, which would give only the last one: "--add a --add b" must yield both a
  // and b.
  std::vector<std::string> add = args.values("add");
  std::vector<std::string> remove = args.values("remove");
  if (add.empty() && remove.empty()) return lib::fail("--add or --remove is required");
  // A role on both sides has no clear outcome, so the command is refused before connecting. Names
  // are compared exactly as typed.
  for (const auto& a : add) {
    if (std::find(remove.begin(), remove.end(), a) != remove.end()) {
      return lib::fail("role \"" + a + "\" is both added and removed");
    }
  }
  auto m = findMember(args);
  if (!m) return lib::fail(m.error());
  auto change = m->op.changeRoles(stepContext(), auth::admin::Actor{}, m->user.ID, add, remove);
  if (!change) return lib::fail(change.error());
  if (args.has("json")) {
    auto array = [](const std::vector<std::string>& v) {
      return lib::json::Array(v.begin(), v.end());
    };
    printJSON({{"already_held", array(change->alreadyHeld)},
               {"email", m->user.Email},
               {"granted", array(change->granted)},
               {"not_held", array(change->notHeld)},
               {"removed", array(change->removed)},
               {"roles", array(change->held)}});
    return {};
  }
  // Names that changed nothing are reported too and do not make the command fail. The closing line
  // is printed in every case, with "-" when there are no roles to show.
  for (const auto& name : change->granted)
    printLine("granted " + name);
  for (const auto& name : change->alreadyHeld)
    printLine("unchanged: " + name + " already held");
  for (const auto& name : change->removed)
    printLine("removed " + name);
  for (const auto& name : change->notHeld)
    printLine("unchanged: " + name + " not held");
  printLine("roles of " + m->user.Email + ": " + roleList(change->held, ", "));
  return {};
}

// Checks the flags, finds the member, issues the token and only then prints, so a refused command
// never shows a link.
lib::Status recover(const Args& args) {
  // The usage text gives this default as 24h; the two must change together.
  std::chrono::nanoseconds ttl = std::chrono::hours(24);
  if (args.has("ttl")) {
    auto d = parseAge(args.value("ttl"));
    // The link's expiry is now + ttl: that sum must fit as well as the duration.
    const bool tooLarge =
        d ? !invitecmd::expiryFits(*d) : lib::is(d.error(), lib::time::ErrDurationTooLarge);
    // Two cases lead here. "213504d" is already refused by parseAge. "100000d", about 273 years,
    // is a valid duration, but added to a clock that counts nanoseconds from 1970 it passes the
    // limit of about 292 years.
    if (tooLarge) {
      // The error is wrapped, not rewritten as plain text, because runGroup looks for
      // ErrDurationTooLarge in the chain and then exits with 2 instead of 1.
      return lib::fail(
          lib::wrap("invalid --ttl \"" + args.value("ttl") + "\"", lib::time::ErrDurationTooLarge));
    }
    // Takes the remaining parse failures, such as a duration that is not positive, so d holds a
    // value on the next line.
    if (!d) return lib::fail("--ttl must be a positive duration such as 24h, 90m or 7d");
    ttl = *d;
  }
  // The default is the invite tool's own, so links from both tools share a base unless the flag
  // says otherwise.
  std::string base = args.value("base-url", invitecmd::Options{}.baseURL);
  if (!base.starts_with("https://") && !base.starts_with("http://")) {
    return lib::fail("--base-url must start with https:// or http://");
  }
  // The path added below begins with a slash, so those at the end of the base must go: a base
  // ending in "//" loses both.
  while (base.ends_with('/'))
    base.pop_back();
  bool removePasskeys = args.has("remove-passkeys");
  bool removeTOTP = args.has("remove-totp");
  auto m = findMember(args);
  if (!m) return lib::fail(m.error());
  const std::string& email = m->user.Email;
  // The two removal choices are handed over with the token, since they take effect when the link
  // is used. The cast brings ttl to the system clock's tick and cuts off any fraction of it.
  auto issued = m->op.issueRecovery(
      stepContext(), auth::admin::Actor{}, m->user.ID,
      {.validFor = std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl),
       .removePasskeys = removePasskeys,
       .removeTOTP = removeTOTP});
  if (!issued) {
    // A suspended or pending member gets a message that names the next step to take; other errors
    // pass through unchanged.
    if (lib::is(issued.error(), auth::admin::ErrMemberSuspended)) {
      return lib::fail(email +
                       " is suspended; reactivate the account first (site members reactivate " +
                       email + ")");
    }
    if (lib::is(issued.error(), auth::admin::ErrMemberPending)) {
      return lib::fail(email + " has not finished registration; their invite link is the way in " +
                       "(site invites list; a new one from invite)");
    }
    return lib::fail(issued.error());
  }
  // The expiry shown is the one the call returned. Working out now + ttl again here would give a
  // slightly later time.
  const auto expires = issued->expiresAt;
  std::string link = base + "/register?recovery=" + issued->token;
  if (args.has("json")) {
    printJSON({{"email", email},
               {"expires_at", lib::time::formatRFC3339(expires)},
               {"link", link},
               {"remove_passkeys", removePasskeys},
               {"remove_totp", removeTOTP}});
    return {};
  }
  // In text form the link alone goes to standard output and the notes to standard error, so a pipe
  // or a shell substitution captures just the link.
  printLine(link);
  // Both flags together are tested first, since the single tests after it would each name only one
  // of the two.
  std::string removes = removePasskeys && removeTOTP ? "passkeys and app"
                        : removePasskeys             ? "passkeys"
                        : removeTOTP                 ? "app"
                                                     : "nothing";
  // printLine writes to standard output, so this block does its own escaping. Only the e-mail is
  // passed through escapeControls: escaping the finished note would turn its line breaks into
  // visible text as well.
  std::string note = "  email:    " + lib::text::escapeControls(email) +
                     "\n  expires:  " + lib::time::formatRFC3339(expires) +
                     "\n  removes:  " + removes + " (when the link is used)\n";
  std::fwrite(note.data(), 1, note.size(), stderr);
  return {};
}

}  // namespace

// In flags, true marks one that takes a value. --json is not listed because parseArgs accepts it
// for every command. All commands but list want exactly one word after their name.
const Group& membersGroup() {
  static const Group group{
      .name = "members",
      .usage = kUsage,
      .commands =
          {
              {.name = "list", .flags = {{"status", true}}, .run = list},
              {.name = "show", .positional = 1, .positionalName = "EMAIL", .run = show},
              {.name = "role",
               .flags = {{"add", true}, {"remove", true}},
               .positional = 1,
               .positionalName = "EMAIL",
               .run = role},
              {.name = "suspend", .positional = 1, .positionalName = "EMAIL", .run = suspend},
              {.name = "reactivate", .positional = 1, .positionalName = "EMAIL", .run = reactivate},
              {.name = "sign-out", .positional = 1, .positionalName = "EMAIL", .run = signOut},
              {.name = "recover",
               .flags = {{"ttl", true},
                         {"base-url", true},
                         {"remove-passkeys", false},
                         {"remove-totp", false}},
               .positional = 1,
               .positionalName = "EMAIL",
               .run = recover},
          },
  };
  return group;
}

}  // namespace site::admin
