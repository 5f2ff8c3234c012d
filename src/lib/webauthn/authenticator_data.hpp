#pragma once

// The authenticator data structure: rpIdHash, flags, signCount, then attested credential data
// (AT) and extensions (ED), laid out exactly, nothing after them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace lib::webauthn {

namespace flags {
inline constexpr std::uint8_t UP = 0x01;  // user present
inline constexpr std::uint8_t UV = 0x04;  // user verified
inline constexpr std::uint8_t BE = 0x08;  // backup eligible
inline constexpr std::uint8_t BS = 0x10;  // backed up
inline constexpr std::uint8_t AT = 0x40;  // attested credential data included
inline constexpr std::uint8_t ED = 0x80;  // extension data included
}  // namespace flags

inline constexpr std::size_t kMaxCredentialIdLength = 1023;

struct AttestedCredentialData {
  std::string aaguid;        // 16 bytes
  std::string credentialId;  // 1..1023 bytes
  std::string publicKey;     // the COSE_Key CBOR bytes as sent
};

struct AuthenticatorData {
  std::string raw;
  std::string rpIdHash;  // 32 bytes
  std::uint8_t flags = 0;
  std::uint32_t signCount = 0;
  std::optional<AttestedCredentialData> attestedCredential;  // with AT
  std::string extensions;                                    // CBOR map bytes, with ED

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// Any layout error (short data, a credential id over 1023 bytes, a key or extensions that are
// not one well-formed CBOR map, bytes left over) is an error.
Result<AuthenticatorData> parseAuthenticatorData(std::string_view raw);

}  // namespace lib::webauthn
