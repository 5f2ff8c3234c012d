#pragma once

// `site invites`: list invites and withdraw pending ones.

#include "site/admin/command.hpp"

namespace site::admin {

const Group& invitesGroup();

}  // namespace site::admin
