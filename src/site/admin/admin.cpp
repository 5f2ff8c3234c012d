// Dispatch of `site <group> ...` to the operator's subcommand groups.
#include "site/admin/admin.hpp"

#include "site/admin/audit.hpp"
#include "site/admin/invites.hpp"
#include "site/admin/members.hpp"
#include "site/admin/migrate.hpp"
#include "site/admin/roles.hpp"

namespace site::admin {
namespace {

// Null when no group has that name; isCommand turns this into its answer.
const Group* groupFor(std::string_view word) {
  for (const Group* g :
       {&migrateGroup(), &membersGroup(), &rolesGroup(), &invitesGroup(), &auditGroup()}) {
    if (g->name == word) return g;
  }
  return nullptr;
}

}  // namespace

bool isCommand(std::string_view word) {
  return groupFor(word) != nullptr;
}

int run(const std::vector<std::string>& args) {
  // Call only with a name isCommand accepts, since g is dereferenced unchecked. With "audit prune
  // --json", the group receives "prune --json".
  const Group* g = groupFor(args.at(0));
  return runGroup(*g, std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace site::admin
