#pragma once

// `site roles`: list, add and remove the roles members can hold.

#include "site/admin/command.hpp"

namespace site::admin {

const Group& rolesGroup();

}  // namespace site::admin
