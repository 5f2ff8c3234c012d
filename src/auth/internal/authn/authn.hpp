#pragma once

// The passkey ceremonies as the auth side runs them: lib::webauthn's relying party, set up from
// the auth settings, and the Redis store that keeps ceremony state from begin to finish.
// Built once at start-up; any thread after that.

#include <memory>
#include <string>
#include <vector>

#include "auth/internal/authn/challenge.hpp"
#include "auth/internal/user/webauthn.hpp"
#include "lib/webauthn/relying_party.hpp"

namespace auth::authn {

struct Config {
  std::string RPID;
  std::string RPDisplayName;
  std::vector<std::string> RPOrigins;
};

// The relying party and the ceremony-state store, built once and shared by all handlers.
class Service {
 public:
  // "webauthn config: " + cause for an empty origin list or an invalid RP id.
  static lib::Result<std::shared_ptr<const Service>> New(const Config& cfg,
                                                         ChallengeStorePtr challenges);

  lib::Result<lib::webauthn::Begin> BeginRegistration(
      const user::WebAuthnUser& u, const lib::webauthn::RegistrationOptions& opts = {}) const;
  // Fails for an account without passkeys.
  lib::Result<lib::webauthn::Begin> BeginLogin(const user::WebAuthnUser& u) const;
  // A sign-in with no account named yet: the passkey the person picks names it.
  lib::Result<lib::webauthn::Begin> beginDiscoverableLogin() const;
  lib::Result<lib::webauthn::Credential> FinishRegistration(
      const user::WebAuthnUser& u, const lib::webauthn::SessionData& state,
      const lib::webauthn::CredentialCreationResponse& response) const;
  lib::Result<lib::webauthn::Credential> FinishLogin(
      const user::WebAuthnUser& u, const lib::webauthn::SessionData& state,
      const lib::webauthn::CredentialAssertionResponse& response) const;
  // u is the account the response's user handle names.
  lib::Result<lib::webauthn::Credential> finishDiscoverableLogin(
      const user::WebAuthnUser& u, const lib::webauthn::SessionData& state,
      const lib::webauthn::CredentialAssertionResponse& response) const;

  const ChallengeStorePtr Challenges;

 private:
  Service(lib::webauthn::RelyingParty wn, ChallengeStorePtr challenges)
      : Challenges(std::move(challenges)), wn_(std::move(wn)) {}
  lib::webauthn::RelyingParty wn_;
};

using ServicePtr = std::shared_ptr<const Service>;

}  // namespace auth::authn
