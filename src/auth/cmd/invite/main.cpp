// invite: writes a registration invite to the site's database through the operator's door (the
// operation the admin console shares, audited as "invite_created" with no actor) and prints the
// link.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/admin.hpp"
#include "auth/cmd/invite/cli.hpp"
#include "auth/internal/dbutil/dbutil.hpp"
#include "auth/internal/user/username.hpp"
#include "lib/time/rfc3339.hpp"

namespace {

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = invitecmd::parseArgs(args);
  switch (parsed.outcome) {
    case invitecmd::Parsed::Outcome::Help:
      writeErr(invitecmd::flagUsage());
      return 0;
    case invitecmd::Parsed::Outcome::UsageError:
      writeErr(parsed.error + "\n" + invitecmd::flagUsage());
      return 2;
    case invitecmd::Parsed::Outcome::Run:
      break;
  }
  const auto& opt = parsed.options;
  if (opt.email.empty() || opt.username.empty()) {
    writeErr("usage: invite --email <email> --username <username>\n" + invitecmd::flagUsage());
    return 2;
  }
  for (const auto& role : opt.roles) {
    if (auto st = auth::user::validateRoleName(role); !st) {
      writeErr("invalid value \"" + role + "\" for flag -role: " + st.error().text() + "\n" +
               invitecmd::flagUsage());
      return 2;
    }
  }
  if (auto st = auth::user::ValidateUsername(opt.username); !st) {
    auth::dbutil::fatal("invalid username: " + st.error().text());
  }
  const char* dsn = std::getenv("AUTH_POSTGRES_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    if (auto st = invitecmd::loadEnvFile(opt.envFile); !st) {
      auth::dbutil::fatal("could not read " + opt.envFile +
                          " and AUTH_POSTGRES_DSN is not set: " + st.error().text());
    }
  }

  // Everything that touches the database shares one 10-second deadline.
  auto ctx = lib::Context::background().withTimeout(std::chrono::seconds(10));
  auto pool = auth::dbutil::MustConnectFromEnv(ctx);
  auto made = auth::admin::Operator(pool).createInvite(
      ctx, auth::admin::Actor{},
      {.email = opt.email,
       .username = opt.username,
       .roles = opt.roles,
       .validFor = std::chrono::duration_cast<std::chrono::system_clock::duration>(opt.ttl)});
  // A role that is not one is the operator's mistake, as a bad flag is: status 2, nothing written.
  if (!made && lib::is(made.error(), auth::admin::ErrUnknownRole)) {
    writeErr("invalid value for flag -role: " + made.error().text() +
             " (site roles list shows the roles)\n");
    pool->close();
    return 2;
  }
  if (!made) auth::dbutil::fatal("create invite: " + made.error().text());

  std::printf("%s/register?token=%s\n", opt.baseURL.c_str(), made->issued.token.c_str());
  std::fflush(stdout);
  const auto expires = made->issued.expiresAt;
  writeErr("  email:    " + opt.email + "\n");
  writeErr("  username: " + opt.username + "\n");
  writeErr("  expires:  " + lib::time::formatRFC3339(expires, {.zone = lib::time::Zone::Local}) +
           "\n");
  if (!opt.roles.empty()) {
    // What activation grants: player, then the invite's roles, each once.
    std::vector<std::string> granted = {"player"};
    for (const auto& role : opt.roles) {
      if (std::find(granted.begin(), granted.end(), role) == granted.end()) granted.push_back(role);
    }
    std::string line;
    for (const auto& role : granted)
      line += (line.empty() ? "" : ", ") + role;
    writeErr("  roles:    " + line + "\n");
  }
  pool->close();
  return 0;
}
