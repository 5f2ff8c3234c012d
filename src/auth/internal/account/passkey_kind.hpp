#pragma once

// Which generic icon a passkey gets when the authenticator list names none.

#include <string>
#include <string_view>
#include <vector>

namespace auth::account {

// "phone", "computer" or "key".
std::string_view passkeyKind(bool backupEligible, bool backupState,
                             const std::vector<std::string>& transports);

}  // namespace auth::account
