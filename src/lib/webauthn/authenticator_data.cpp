// Parsing authenticator data byte by byte, the credential key and extensions delimited by their
// CBOR, nothing allowed after them. Pure; any thread.
#include "lib/webauthn/authenticator_data.hpp"

#include "lib/webauthn/cbor.hpp"

namespace lib::webauthn {

// Cuts authenticator data front to back: a fixed 37-byte header, then the parts its AT and ED
// flags announce. rest holds what is not yet consumed, so each part must be removed before the
// next is read, and extensions can only be located once the credential key's length is known.
// Bytes that no flag accounts for make the whole parse fail.
Result<AuthenticatorData> parseAuthenticatorData(std::string_view raw) {
  constexpr std::size_t kHeader = 32 + 1 + 4;
  if (raw.size() < kHeader) return lib::fail("authenticator data shorter than 37 bytes");
  AuthenticatorData ad;
  ad.raw.assign(raw);
  ad.rpIdHash.assign(raw.substr(0, 32));
  ad.flags = static_cast<std::uint8_t>(raw[32]);
  // Big-endian: 00 00 01 02 gives 258.
  for (std::size_t k = 33; k < 37; ++k) {
    ad.signCount = ad.signCount << 8 | static_cast<std::uint8_t>(raw[k]);
  }
  std::string_view rest = raw.substr(kHeader);

  if (ad.has(flags::AT)) {
    if (rest.size() < 18) return lib::fail("attested credential data truncated");
    AttestedCredentialData acd;
    acd.aaguid.assign(rest.substr(0, 16));
    // Two big-endian bytes after the 16 of the AAGUID: 00 40 means a 64-byte id.
    std::size_t idLen = static_cast<std::size_t>(static_cast<std::uint8_t>(rest[16])) << 8 |
                        static_cast<std::uint8_t>(rest[17]);
    rest.remove_prefix(18);
    if (idLen == 0 || idLen > kMaxCredentialIdLength) {
      return lib::fail("credential id length " + std::to_string(idLen) + " out of range");
    }
    if (rest.size() < idLen) return lib::fail("credential id truncated");
    acd.credentialId.assign(rest.substr(0, idLen));
    rest.remove_prefix(idLen);
    // No length is stored for the key, so the decoder reports through used how many bytes its CBOR
    // took; exactly those are kept.
    std::size_t used = 0;
    auto key = cbor::decodeFirst(rest, used);
    if (!key) return lib::failWrap("credential public key", key.error());
    if (key->type != cbor::Type::Map) return lib::fail("credential public key is not a map");
    acd.publicKey.assign(rest.substr(0, used));
    rest.remove_prefix(used);
    ad.attestedCredential = std::move(acd);
  }

  if (ad.has(flags::ED)) {
    std::size_t used = 0;
    auto ext = cbor::decodeFirst(rest, used);
    if (!ext) return lib::failWrap("extensions", ext.error());
    if (ext->type != cbor::Type::Map) return lib::fail("extensions are not a map");
    ad.extensions.assign(rest.substr(0, used));
    rest.remove_prefix(used);
  }

  if (!rest.empty()) {
    return lib::fail("authenticator data has " + std::to_string(rest.size()) +
                     " unexpected trailing bytes");
  }
  return ad;
}

}  // namespace lib::webauthn
