// invite: writes a registration invite to the site's database and prints the link.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/cmd/invite/cli.hpp"
#include "auth/internal/dbutil/dbutil.hpp"
#include "auth/internal/invite/store.hpp"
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
  auto store = auth::invite::NewStore(pool);
  auto token = store->Create(
      ctx, opt.email, opt.username,
      std::chrono::duration_cast<std::chrono::system_clock::duration>(opt.ttl), opt.roles);
  // A role that is not one is the operator's mistake, as a bad flag is: status 2, nothing written.
  if (!token && lib::is(token.error(), auth::invite::ErrUnknownRole)) {
    writeErr("invalid value for flag -role: " + token.error().text() +
             " (site roles list shows the roles)\n");
    pool->close();
    return 2;
  }
  if (!token) auth::dbutil::fatal("create invite: " + token.error().text());

  std::printf("%s/register?token=%s\n", opt.baseURL.c_str(), token->c_str());
  std::fflush(stdout);
  auto expires = std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(opt.ttl);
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
