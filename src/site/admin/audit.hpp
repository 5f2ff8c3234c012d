#pragma once

// `site audit`: retention of the audit trail.

#include "site/admin/command.hpp"

namespace site::admin {

const Group& auditGroup();

}  // namespace site::admin
