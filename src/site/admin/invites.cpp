// `site invites list` and `revoke`: invites with their state, and withdrawing those still open
// for an e-mail address (the operation the admin console shares, audited with no actor).
#include "site/admin/invites.hpp"

#include "auth/admin.hpp"
#include "lib/time/rfc3339.hpp"

namespace site::admin {
namespace {

// Serves the two invite subcommands of the operator's shell. runGroup matches the command word,
// parses the flags and checks the number of words before it calls a handler, so revoke can read
// its one positional without testing for it. Each handler opens a pool through connect, makes one
// Operator call under a deadline and prints the result as JSON or text. A failure goes back as a
// Status, which runGroup turns into one line on standard error.
constexpr std::string_view kUsage = R"(usage: site invites COMMAND [flags]

  list [--pending] [--json]
        one line per invite: created, e-mail, user name, state (pending, used, expired,
        revoked), expiry, the roles it gives besides player; --pending: only those that can
        still be used
  revoke EMAIL [--json]
        withdraw the invites for the address that can still bring an account to life (unused,
        or used by an account still pending); the link then answers as expired, and no
        enrolment begun with it finishes

New invites are written by the `invite` tool, with --role for the roles they give. Every
command reads AUTH_POSTGRES_DSN from the environment, or else from the settings file
(--env-file, default /etc/vontra-site/env). Exit status 0 on success, 1 on any failure.
)";

// The time starts at this call, which both handlers make after connect, so a slow connection takes
// nothing from the query's own limit.
lib::Context stepContext() {
  return lib::Context::background().withTimeout(kStepTimeout);
}

lib::Status list(const Args& args) {
  auto pool = connect(args);
  if (!pool) return lib::fail(pool.error());
  auto invites = auth::admin::Operator(*pool).invites(stepContext(), args.has("pending"));
  if (!invites) return lib::fail(invites.error());
  for (const auto& l : *invites) {
    // A revoked invite may have been used by an account that never came to life: it is revoked.
    std::string state(auth::admin::inviteStateText(l.state));
    if (args.has("json")) {
      printJSON({{"consumed_at", timeOrNull(l.ConsumedAt)},
                 {"created_at", lib::time::formatRFC3339(l.CreatedAt)},
                 {"email", l.Email},
                 {"expires_at", lib::time::formatRFC3339(l.ExpiresAt)},
                 {"revoked_at", timeOrNull(l.revokedAt)},
                 {"roles", lib::json::Array(l.Roles.begin(), l.Roles.end())},
                 {"state", state},
                 {"username", l.Username}});
    } else {
      printLine(lib::time::formatRFC3339(l.CreatedAt) + "  " + l.Email + "  " + l.Username + "  " +
                state + "  expires=" + lib::time::formatRFC3339(l.ExpiresAt) +
                "  roles=" + roleList(l.Roles, ","));
    }
  }
  return {};
}

lib::Status revoke(const Args& args) {
  // Normalized before connecting: an address that comes out empty is refused without touching the
  // database, and the messages below show the normalized form.
  std::string email = auth::admin::NormalizeEmail(args.positional.at(0));
  if (email.empty()) return lib::fail("EMAIL is required");
  auto pool = connect(args);
  if (!pool) return lib::fail(pool.error());
  auto n = auth::admin::Operator(*pool).revokeInvites(stepContext(), auth::admin::Actor{}, email);
  if (!n) return lib::fail(n.error());
  // Nothing withdrawn counts as a failure, with exit status 1 and no output, so a script can tell
  // a mistyped address from a withdrawal.
  if (*n == 0) return lib::fail("no pending invite for " + email);
  if (args.has("json")) {
    printJSON({{"email", email}, {"revoked", *n}});
  } else {
    printLine("revoked " + std::to_string(*n) + (*n == 1 ? " invite" : " invites") + " for " +
              email);
  }
  return {};
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. list
// leaves positional at 0, which makes runGroup refuse a word after it.
const Group& invitesGroup() {
  static const Group group{
      .name = "invites",
      .usage = kUsage,
      .commands =
          {
              {.name = "list", .flags = {{"pending", false}}, .run = list},
              {.name = "revoke", .positional = 1, .positionalName = "EMAIL", .run = revoke},
          },
  };
  return group;
}

}  // namespace site::admin
