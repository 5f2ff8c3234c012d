// Base64 in both alphabets, padded or not, and SHA-256, for the library's units. Pure; any
// thread.
#include "lib/webauthn/encoding.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace lib::webauthn::encoding {
namespace {

// Converts between bytes and base64 text and computes SHA-256 digests. One encode and one decode
// routine do the work for both alphabets, and the public functions only choose the alphabet and
// the padding rule. Decoding reports bad text as an empty optional, while a failing digest ends
// the process.
constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    // Going through unsigned char stops sign extension: a byte of 0xff would otherwise set all the
    // higher bits and spoil its neighbours.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, with the unused low bits zero, as
  // decode demands.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, std::string_view alphabet,
                                  bool padRequired) {
  std::array<int, 256> table{};
  table.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) {
    table[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  }
  std::size_t padding = 0;
  // Strips two at most; a third '=' stays in the text and fails the table lookup.
  while (padding < 2 && !text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  // Padding may be left out but not half written: "QQ==" passes, "QQ=" does not.
  if (padding > 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
  if (padRequired && (text.size() + padding) % 4 != 0) return std::nullopt;
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top, as only the low ones are still needed. "QQ" yields 0x41 and
    // leaves four zero bits; "QR" leaves 0001 and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  return encode(bytes, kUrl, false);
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  return decode(text, kUrl, false);
}

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, kStd, true);
}

std::optional<std::string> base64Decode(std::string_view text) {
  return decode(text, kStd, true);
}

// Returns 32 raw bytes, not hex.
std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    // A digest of memory cannot fail short of a broken library; continuing would compare hashes
    // against garbage.
    std::abort();
  }
  return out;
}

}  // namespace lib::webauthn::encoding
