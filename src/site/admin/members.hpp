#pragma once

// `site members`: list, show, suspend, reactivate and sign out members.

#include "site/admin/command.hpp"

namespace site::admin {

const Group& membersGroup();

}  // namespace site::admin
