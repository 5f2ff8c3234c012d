#pragma once

// The state of a begun ceremony, kept by the caller between begin and finish.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace lib::webauthn {

struct CredentialParameter {
  std::string type;  // "public-key"
  std::int64_t alg = 0;
};

struct SessionData {
  std::string challenge;  // base64url text without padding, as sent to the browser
  std::string rpId;
  std::string userId;                           // user handle bytes
  std::vector<std::string> allowedCredentials;  // credential id bytes (sign-in)
  std::string userVerification;                 // empty: no preference
  std::string extensions;                       // raw JSON object text; empty: none
  std::vector<CredentialParameter> credParams;  // offered algorithms (registration)
  std::string mediation;
  // The caller's own note of what the ceremony was begun for, kept with the state so that the
  // finish follows the begin whatever its request says; never read here.
  std::string boundTo;

  // {"challenge", "rpId", "user_id" (std base64), "allowed_credentials" (std base64 list),
  //  "expires" (always the zero time: expiry belongs to whoever stores the state),
  //  "userVerification", "extensions", "credParams", "mediation", "bound_to"}; empty members left
  // out, except challenge and expires.
  std::string toJSON() const;
  static Result<SessionData> fromJSON(std::string_view json);
};

}  // namespace lib::webauthn
