#pragma once

// `site members`: list, show, suspend, reactivate, sign out and recover members.

#include "site/admin/command.hpp"

namespace site::admin {

const Group& membersGroup();

}  // namespace site::admin
