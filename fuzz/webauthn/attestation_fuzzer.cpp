// Attestation objects, authenticator data, COSE keys and the CBOR beneath them, as received from
// a browser: any byte string must be refused cleanly or verified, never crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/webauthn/attestation.hpp"
#include "lib/webauthn/authenticator_data.hpp"
#include "lib/webauthn/cbor.hpp"
#include "lib/webauthn/cose.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace wa = lib::webauthn;

  (void)wa::cbor::decode(input);
  (void)wa::parseAuthenticatorData(input);
  if (auto key = wa::cose::decodeKey(input)) {
    (void)wa::cose::verify(*key, input, input);
  }

  auto obj = wa::parseAttestationObject(input);
  if (!obj || !obj->authData.attestedCredential) return 0;
  auto key = wa::cose::decodeKey(obj->authData.attestedCredential->publicKey);
  if (!key) return 0;
  (void)wa::verifyAttestationStatement(*obj, std::string(32, '\0'), *key);
  return 0;
}
