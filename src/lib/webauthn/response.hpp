#pragma once

// Decoding of the browser's responses: the JSON form of a PublicKeyCredential (binary members as
// base64url, with or without padding) into the structures the ceremonies verify. Any failure here
// carries ErrMalformed; verification is a separate step.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/webauthn/attestation.hpp"
#include "lib/webauthn/authenticator_data.hpp"
#include "lib/webauthn/client_data.hpp"

namespace lib::webauthn {

struct CredentialCreationResponse {
  std::string id;  // the credential id bytes (id and rawId, which must agree)
  std::string authenticatorAttachment;
  ClientData clientData;
  AttestationObject attestationObject;
  std::vector<std::string> transports;
};

struct CredentialAssertionResponse {
  std::string id;
  std::string authenticatorAttachment;
  ClientData clientData;
  AuthenticatorData authenticatorData;
  std::string signature;
  std::optional<std::string> userHandle;  // absent when missing, null or empty
};

Result<CredentialCreationResponse> parseCredentialCreationResponse(std::string_view json);
Result<CredentialAssertionResponse> parseCredentialRequestResponse(std::string_view json);

}  // namespace lib::webauthn
