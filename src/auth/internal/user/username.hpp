#pragma once

// User-name, role-name and e-mail rules, kept apart from the store so the invite tool links only
// these.

#include <set>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace auth::user {

// Lower case; filled before any request is served.
extern const std::set<std::string, std::less<>> reservedUsernames;

// 3-20 bytes of a-z A-Z 0-9 _ -, starting with a letter or digit, not reserved in any case.
lib::Status ValidateUsername(std::string_view name);

// A role name: 1-32 characters of a-z, 0-9 and -, starting with a letter. The error says which
// rule the name breaks.
lib::Status validateRoleName(std::string_view name);

// Unicode white space trimmed, then Unicode lower-cased (simple case mapping, via ICU).
std::string NormalizeEmail(std::string_view email);

// The user name lower-cased, nothing else (the unique column username_ci).
std::string normalizeCI(std::string_view name);

}  // namespace auth::user
