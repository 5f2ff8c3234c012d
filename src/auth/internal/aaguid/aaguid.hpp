#pragma once

// Authenticator names by AAGUID (the model identifier in a passkey's attested data), from a
// table compiled in. Any thread may call it.

#include <string_view>

namespace auth::aaguid {

// The authenticator's name for 16 raw AAGUID bytes; "" when the model is unknown or the input is
// not 16 bytes long.
std::string_view name(std::string_view aaguid);

}  // namespace auth::aaguid
