#pragma once

// The operator's subcommands of `site`: migrate, members, roles, invites, audit.

#include <string>
#include <string_view>
#include <vector>

namespace site::admin {

bool isCommand(std::string_view word);
// args[0] is the subcommand's name. The process's exit status.
int run(const std::vector<std::string>& args);

}  // namespace site::admin
