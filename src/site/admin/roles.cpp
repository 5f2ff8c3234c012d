// `site roles list`, `add` and `remove`; the roles the code relies on cannot be removed, and a
// held role goes only with --force, each holder's loss audited with the deletion.
#include "site/admin/roles.hpp"

#include "auth/admin.hpp"

namespace site::admin {
namespace {

// Lists, creates and deletes the roles that members can hold. add and remove first make the checks
// on the name that need no database; each handler then connects and makes one Operator call under
// a deadline. runGroup has already made sure that add and remove got exactly one word. A refusal,
// whether from these checks or from the Operator, goes back as a Status and ends up as one line on
// standard error.
constexpr std::string_view kUsage = R"(usage: site roles COMMAND [flags]

  list [--json]
        one line per role: its name and how many members hold it
  add NAME [--json]
        a new role; a name is 1-32 characters of a-z, 0-9 and -, starting with a letter
  remove NAME [--force] [--json]
        delete a role that no member holds; --force takes it from those who do (an audit event
        role_removed for each). Invites that name it no longer grant it. player and admin stay:
        every activation grants player, and admin marks who administers the site

Members get roles with site members role, or from their invite (invite --role). Every command
reads AUTH_POSTGRES_DSN from the environment, or else from the settings file (--env-file,
default /etc/vontra-site/env). Exit status 0 on success, 1 on any failure.
)";

// Roles that the code names: without them activation would grant nothing, or nobody would be
// an administrator, and nothing would say so.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {"player", "every activation grants it"},
    {"admin", "it marks who administers the site"},
};

lib::Context stepContext() {
  return lib::Context::background().withTimeout(kStepTimeout);
}

// Used for both outcomes of remove: 1 gives "1 member", while 0 and 2 give "0 members" and "2
// members".
std::string members(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " member" : " members");
}

lib::Status list(const Args& args) {
  auto pool = connect(args);
  if (!pool) return lib::fail(pool.error());
  auto roles = auth::admin::Operator(*pool).Roles(stepContext());
  if (!roles) return lib::fail(roles.error());
  for (const auto& r : *roles) {
    if (args.has("json")) {
      printJSON({{"members", r.members}, {"name", r.Name}});
    } else {
      printLine(r.Name + "  members=" + std::to_string(r.members));
    }
  }
  return {};
}

lib::Status add(const Args& args) {
  const std::string& name = args.positional.at(0);
  // The rule itself lives in validateRoleName; only its reason is added to the message. It runs
  // before connect, so a bad name costs no connection.
  if (auto valid = auth::admin::validateRoleName(name); !valid) {
    return lib::fail("invalid role name \"" + name + "\": " + valid.error().text());
  }
  auto pool = connect(args);
  if (!pool) return lib::fail(pool.error());
  if (auto st = auth::admin::Operator(*pool).createRole(stepContext(), name); !st) {
    // That the name is taken is learned from the creation itself. A lookup beforehand would leave
    // a gap in which another run could add the same role.
    if (lib::is(st.error(), auth::admin::ErrRoleExists)) {
      return lib::fail("role \"" + name + "\" exists");
    }
    return st;
  }
  if (args.has("json")) {
    printJSON({{"name", name}});
  } else {
    printLine("added role " + name);
  }
  return {};
}

lib::Status remove(const Args& args) {
  const std::string& name = args.positional.at(0);
  // Stands before --force is looked at, so the flag cannot override it.
  for (const auto& [builtIn, why] : kBuiltIn) {
    if (name == builtIn) {
      return lib::fail("role \"" + name + "\" cannot be removed: " + std::string(why));
    }
  }
  const bool force = args.has("force");
  auto pool = connect(args);
  if (!pool) return lib::fail(pool.error());
  // The holders' events are written with the deletion: no member loses the role unrecorded.
  auto removal =
      auth::admin::Operator(*pool).removeRole(stepContext(), auth::admin::Actor{}, name, force);
  if (!removal) return lib::fail(removal.error());
  // holders serves both outcomes: the members who stand in the way of a refused removal, or those
  // who lost the role in one that went through.
  const auto held = static_cast<std::int64_t>(removal->holders.size());
  // Here the call worked but the role is still there, which must fail too, or the exit status
  // would be 0. With three holders and no --force the message says "is held by 3 members"; with
  // it, the line below reads "removed role NAME from 3 members".
  if (!removal->removed) {
    return lib::fail("role \"" + name + "\" is held by " + members(held) +
                     "; --force takes it from them too");
  }
  if (args.has("json")) {
    printJSON({{"members", held}, {"name", name}});
  } else {
    printLine("removed role " + name + (held > 0 ? " from " + members(held) : ""));
  }
  return {};
}

}  // namespace

const Group& rolesGroup() {
  static const Group group{
      .name = "roles",
      .usage = kUsage,
      .commands =
          {
              {.name = "list", .run = list},
              {.name = "add", .positional = 1, .positionalName = "NAME", .run = add},
              {.name = "remove",
               .flags = {{"force", false}},
               .positional = 1,
               .positionalName = "NAME",
               .run = remove},
          },
  };
  return group;
}

}  // namespace site::admin
