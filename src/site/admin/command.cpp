// Running one subcommand of a group: usage and help, flag parsing, argument counts, and the one
// line a failure prints.
#include "site/admin/command.hpp"

#include <cstdio>

#include "lib/text/text.hpp"
#include "lib/time/duration.hpp"

namespace site::admin {
namespace {

// One line whatever the cause says: libpq's messages carry line breaks and tabs, which become
// spaces; any other control character (a member's e-mail can hold one) is shown escaped.
int failWith(std::string_view who, const std::string& message, int status = 1) {
  std::string line = "site " + std::string(who) + ": ";
  bool gap = false;
  for (char c : message) {
    if (c == '\n' || c == '\r' || c == '\t') {
      gap = true;
      continue;
    }
    if (gap && !line.ends_with(' ')) line += ' ';
    gap = false;
    line += c;
  }
  line = lib::text::escapeControls(line) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

// A duration the clock cannot hold is a usage error, as the invite tool answers it: status 2,
// and nothing was touched.
int failWith(std::string_view who, const lib::Error& err) {
  return failWith(who, err.text(), lib::is(err, lib::time::ErrDurationTooLarge) ? 2 : 1);
}

}  // namespace

int runGroup(const Group& group, const std::vector<std::string>& args) {
  const Command* cmd = nullptr;
  std::vector<std::string> rest = args;
  for (const auto& c : group.commands) {
    if (c.name.empty()) cmd = &c;  // a group that is a command itself
  }
  if (cmd == nullptr) {
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "-help") {
      std::fwrite(group.usage.data(), 1, group.usage.size(), args.empty() ? stderr : stdout);
      return args.empty() ? 1 : 0;
    }
    for (const auto& c : group.commands) {
      if (c.name == args[0]) cmd = &c;
    }
    if (cmd == nullptr) {
      return failWith(group.name, "unknown command \"" + args[0] + "\" (see site " +
                                      std::string(group.name) + " --help)");
    }
    rest.erase(rest.begin());
  }
  std::string who =
      std::string(group.name) + (cmd->name.empty() ? "" : " ") + std::string(cmd->name);
  auto parsed = parseArgs(rest, cmd->flags);
  if (!parsed) return failWith(who, parsed.error());
  if (parsed->help) {
    std::fwrite(group.usage.data(), 1, group.usage.size(), stdout);
    return 0;
  }
  if (parsed->positional.size() < cmd->positional) {
    return failWith(who, std::string(cmd->positionalName) + " is required");
  }
  if (parsed->positional.size() > cmd->positional) {
    return failWith(who, "unexpected argument \"" + parsed->positional[cmd->positional] + "\"");
  }
  auto st = cmd->run(*parsed);
  std::fflush(stdout);
  if (!st) return failWith(who, st.error());
  return 0;
}

}  // namespace site::admin
