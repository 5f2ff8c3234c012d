#pragma once

// The two ways a ceremony's response fails, malformed or unverified, as sentinels a caller tells
// apart with lib::is.

#include "lib/errors/errors.hpp"

namespace lib::webauthn {

// A response that cannot be decoded (bad base64url, JSON, CBOR, authenticator data layout).
// Callers tell it apart from a failed check with lib::is.
inline const lib::Sentinel ErrMalformed{"malformed response"};

// A well-formed response that fails a ceremony check (challenge, origin, flags, signature, ...).
inline const lib::Sentinel ErrVerification{"verification failed"};

// "detail: malformed response", keeping the identity.
inline lib::Error malformed(std::string_view detail) {
  return lib::wrap(detail, lib::Error(ErrMalformed));
}

inline lib::Error verificationFailed(std::string_view detail) {
  return lib::wrap(detail, lib::Error(ErrVerification));
}

}  // namespace lib::webauthn
