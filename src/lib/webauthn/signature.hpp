#pragma once

// Internal to lib/webauthn: OpenSSL key construction and signature checks shared by the COSE and
// attestation units. Not for use outside this library (its public headers stay OpenSSL-free).

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/errors/errors.hpp"
#include "lib/webauthn/cose.hpp"

namespace lib::webauthn::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<Pkey> buildKey(const cose::Key& key);

// Checks that the key is of the family alg needs (EC, RSA or Ed25519), then verifies.
Status verifySignature(EVP_PKEY* pkey, std::int64_t alg, std::string_view data,
                       std::string_view signature);

}  // namespace lib::webauthn::detail
