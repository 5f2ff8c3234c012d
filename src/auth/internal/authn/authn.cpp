// The passkey ceremonies: each a call of the relying party, the member given as it sees users.
// Nothing here waits; any thread.
#include "auth/internal/authn/authn.hpp"

namespace auth::authn {

// Sets up the relying party from the settings once, then passes each begin and finish of a passkey
// ceremony to it, with the account converted by forRelyingParty. The ceremony state is the
// caller's to carry: a finish takes it as an argument, and none of these methods touches
// Challenges. Settings the relying party refuses yield an error and no Service.
lib::Result<std::shared_ptr<const Service>> Service::New(const Config& cfg,
                                                         ChallengeStorePtr challenges) {
  auto wn = lib::webauthn::RelyingParty::create(
      {.rpId = cfg.RPID, .rpDisplayName = cfg.RPDisplayName, .rpOrigins = cfg.RPOrigins});
  if (!wn) return lib::failWrap("webauthn config", wn.error());
  // The constructor is private and out of make_shared's reach, so new is called here and the
  // pointer handed over at once.
  return std::shared_ptr<const Service>(new Service(std::move(*wn), std::move(challenges)));
}

lib::Result<lib::webauthn::Begin> Service::BeginRegistration(
    const user::WebAuthnUser& u, const lib::webauthn::RegistrationOptions& opts) const {
  return wn_.beginRegistration(u.forRelyingParty(), opts);
}

lib::Result<lib::webauthn::Begin> Service::BeginLogin(const user::WebAuthnUser& u) const {
  return wn_.beginLogin(u.forRelyingParty());
}

// No account goes in; one first appears as u in finishDiscoverableLogin.
lib::Result<lib::webauthn::Begin> Service::beginDiscoverableLogin() const {
  return wn_.beginDiscoverableLogin();
}

lib::Result<lib::webauthn::Credential> Service::FinishRegistration(
    const user::WebAuthnUser& u, const lib::webauthn::SessionData& state,
    const lib::webauthn::CredentialCreationResponse& response) const {
  return wn_.finishRegistration(u.forRelyingParty(), state, response);
}

lib::Result<lib::webauthn::Credential> Service::FinishLogin(
    const user::WebAuthnUser& u, const lib::webauthn::SessionData& state,
    const lib::webauthn::CredentialAssertionResponse& response) const {
  return wn_.finishLogin(u.forRelyingParty(), state, response);
}

lib::Result<lib::webauthn::Credential> Service::finishDiscoverableLogin(
    const user::WebAuthnUser& u, const lib::webauthn::SessionData& state,
    const lib::webauthn::CredentialAssertionResponse& response) const {
  return wn_.finishDiscoverableLogin(u.forRelyingParty(), state, response);
}

}  // namespace auth::authn
