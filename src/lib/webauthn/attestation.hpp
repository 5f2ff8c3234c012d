#pragma once

// The attestation object ({fmt, attStmt, authData}) and the statement formats this relying party
// verifies: "none", "packed" (self and x5c) and "fido-u2f". No trust anchors or metadata are
// consulted, and certificate validity periods are not checked: the statement is verified for
// consistency, its trust is not assessed.

#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"
#include "lib/webauthn/authenticator_data.hpp"
#include "lib/webauthn/cbor.hpp"
#include "lib/webauthn/cose.hpp"

namespace lib::webauthn {

struct AttestationObject {
  std::string raw;
  std::string fmt;
  cbor::Value attStmt;  // a map
  AuthenticatorData authData;
};

// Structure only: a CBOR map with text "fmt", map "attStmt" and byte string "authData" that
// parses as authenticator data.
Result<AttestationObject> parseAttestationObject(std::string_view raw);

// Verifies the statement over authData || clientDataHash for the credential key taken from
// authData. Returns the attestation type by the standard's names: "none", "self" or "basic".
Result<std::string> verifyAttestationStatement(const AttestationObject& obj,
                                               std::string_view clientDataHash,
                                               const cose::Key& credentialKey);

}  // namespace lib::webauthn
