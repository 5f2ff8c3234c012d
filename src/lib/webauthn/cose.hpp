#pragma once

// COSE_Key credential public keys (RFC 9052/9053, RFC 8230) for the ten algorithms a relying
// party offers, and signature checks with them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"
#include "lib/webauthn/cbor.hpp"

namespace lib::webauthn::cose {

enum Algorithm : std::int64_t {
  ES256 = -7,
  ES384 = -35,
  ES512 = -36,
  RS256 = -257,
  RS384 = -258,
  RS512 = -259,
  PS256 = -37,
  PS384 = -38,
  PS512 = -39,
  EdDSA = -8,
};

// In the order they are offered to authenticators.
inline constexpr std::array<std::int64_t, 10> kAlgorithms = {ES256, ES384, ES512, RS256, RS384,
                                                             RS512, PS256, PS384, PS512, EdDSA};

bool isSupported(std::int64_t alg);

inline constexpr std::int64_t kKtyOkp = 1;
inline constexpr std::int64_t kKtyEc2 = 2;
inline constexpr std::int64_t kKtyRsa = 3;
inline constexpr std::int64_t kCrvP256 = 1;
inline constexpr std::int64_t kCrvP384 = 2;
inline constexpr std::int64_t kCrvP521 = 3;
inline constexpr std::int64_t kCrvEd25519 = 6;

struct Key {
  std::int64_t kty = 0;
  std::int64_t alg = 0;
  std::int64_t crv = 0;  // EC2 and OKP
  std::string x, y;      // EC2 coordinates (big-endian, field size); OKP: x only
  std::string n, e;      // RSA modulus and exponent (big-endian)
};

// A credential public key as WebAuthn carries it: kty and alg present and consistent with each
// other and with crv; only the parameters that key type needs; coordinates of the exact size.
// Algorithms outside the ten are refused. The key is also built once, so a point off its curve or
// an unusable RSA key fails here.
Result<Key> decodeKey(std::string_view cbor);
Result<Key> keyFromCbor(const cbor::Value& map);

// Ok only for a signature that verifies over data with the key's algorithm (ECDSA signatures in
// DER, as WebAuthn sends them).
Status verify(const Key& key, std::string_view data, std::string_view signature);

}  // namespace lib::webauthn::cose
