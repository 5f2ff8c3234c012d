#pragma once

// Small wrappers over OpenSSL 3. Byte strings are std::string.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace lib::crypto {

// n bytes from the OS CSPRNG (via OpenSSL). Aborts if the generator fails: nothing safe can
// continue without randomness.
std::string randomBytes(std::size_t n);

std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// Constant-time equality for equal lengths; different lengths compare unequal.
bool equal(std::string_view a, std::string_view b);

std::string hexEncode(std::string_view bytes);  // lower case
// Either case; fails on odd length or non-hex characters.
std::optional<std::string> hexDecode(std::string_view hex);

std::string base64Encode(std::string_view bytes);                // std alphabet, padded
std::optional<std::string> base64Decode(std::string_view text);  // std, padding required
std::string base64UrlEncode(std::string_view bytes);             // url alphabet, no padding
// url alphabet; accepts with or without padding.
std::optional<std::string> base64UrlDecode(std::string_view text);

std::string base32Encode(std::string_view bytes);  // RFC 4648, no padding
// Upper or lower case, padding optional.
std::optional<std::string> base32Decode(std::string_view text);

// Random (version 4) UUID in canonical lower-case form.
std::string uuidV4();

// AES-256-GCM: output is 12-byte nonce || ciphertext || 16-byte tag.
Result<std::string> aesGcmSeal(std::string_view key32, std::string_view plaintext,
                               std::string_view aad);
Result<std::string> aesGcmOpen(std::string_view key32, std::string_view sealed,
                               std::string_view aad);

// HKDF-SHA256 (RFC 5869). length is at most 255 * 32 bytes (more is a programming error and
// aborts).
std::string hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                       std::size_t length);

}  // namespace lib::crypto
