#pragma once

// CollectedClientData, the JSON the browser signs over (clientDataJSON).

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace lib::webauthn {

struct ClientData {
  std::string raw;  // the clientDataJSON bytes as received (they are hashed, never re-encoded)
  std::string type;
  std::string challenge;  // base64url text as the browser wrote it
  std::string origin;
  bool crossOrigin = false;
  std::optional<std::string> topOrigin;
  std::optional<std::string> tokenBindingStatus;  // tokenBinding.status when present
};

// Needs an object with string "type", "challenge" and "origin"; "crossOrigin" must be a boolean,
// "topOrigin" a string and "tokenBinding" an object with a string "status" when present. Other
// members are allowed (browsers add some). Repeated member names are refused so no two readers
// of these bytes can disagree about them.
Result<ClientData> parseClientData(std::string_view json);

}  // namespace lib::webauthn
