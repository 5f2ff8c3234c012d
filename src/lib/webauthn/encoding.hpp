#pragma once

// Byte-string helpers the library shares between its units. Byte strings are std::string.

#include <optional>
#include <string>
#include <string_view>

namespace lib::webauthn::encoding {

std::string base64UrlEncode(std::string_view bytes);  // no padding
// Url alphabet, padding optional; refuses stray characters and non-zero trailing bits, so every
// byte string has exactly one accepted text apart from the padding.
std::optional<std::string> base64UrlDecode(std::string_view text);

std::string base64Encode(std::string_view bytes);                // std alphabet, padded
std::optional<std::string> base64Decode(std::string_view text);  // std alphabet, padding required

std::string sha256(std::string_view data);

}  // namespace lib::webauthn::encoding
