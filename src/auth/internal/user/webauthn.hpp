#pragma once

// A member as the relying party sees a user: an account and its passkeys, with the random handle
// as the user id. Built per request; pure.

#include <vector>

#include "auth/internal/user/store.hpp"
#include "lib/webauthn/relying_party.hpp"

namespace auth::user {

// An account and its passkeys as the relying party sees them: the random handle as the user
// id, the e-mail as the name and the user name as the display name. Built per request.
struct WebAuthnUser {
  User user;
  std::vector<lib::webauthn::Credential> Credentials;

  const std::string& WebAuthnID() const { return user.WebAuthnHandle; }
  const std::string& WebAuthnName() const { return user.Email; }
  const std::string& WebAuthnDisplayName() const { return user.Username; }
  const std::vector<lib::webauthn::Credential>& WebAuthnCredentials() const { return Credentials; }

  lib::webauthn::User forRelyingParty() const {
    return {WebAuthnID(), WebAuthnName(), WebAuthnDisplayName(), Credentials};
  }
};

}  // namespace auth::user
