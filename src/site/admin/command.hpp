#pragma once

// The shape of one operator subcommand group: its usage text and its commands.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "site/admin/cli.hpp"

namespace site::admin {

struct Command {
  std::string_view name;
  std::vector<FlagDef> flags;
  std::size_t positional = 0;       // how many words after the command's name
  std::string_view positionalName;  // for the message when they are missing, e.g. "EMAIL"
  std::function<lib::Status(const Args&)> run;
};

struct Group {
  std::string_view name;
  std::string_view usage;  // printed by --help
  std::vector<Command> commands;
};

// Runs the command named by args[0] of the group ("" when the group itself runs, as migrate
// does); prints its failure as one line on standard error. The exit status: 0 or 1.
int runGroup(const Group& group, const std::vector<std::string>& args);

}  // namespace site::admin
