#pragma once

// `site migrate`: applies the schema migrations built into the binary; --status lists them.

#include "site/admin/command.hpp"

namespace site::admin {

const Group& migrateGroup();

}  // namespace site::admin
