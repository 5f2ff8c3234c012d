#pragma once

// UTF-8, strictly: the one decoder every reader of outside text uses, and its encoder. Inline,
// because the JSON parser runs it over every non-ASCII byte of a request body. Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace lib::text {

// Decodes the character that starts at s[i] (i < s.size()) into r and returns its length, or 0
// when the bytes there are not the shortest encoding of a scalar value: overlong forms,
// surrogates, values past U+10FFFF, stray continuation bytes and sequences cut short all fail.
// A caller that goes on after a failure steps over one byte, so each bad byte counts once.
inline std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const char32_t b0 = at(0);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  const std::size_t left = s.size() - i;
  const auto cont = [](char32_t b) { return b >= 0x80 && b <= 0xBF; };
  // The ranges of the second byte rule out overlong forms (after E0, F0), surrogates (after ED)
  // and values past U+10FFFF (after F4); C0, C1 and F5..FF never start a character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(at(1))) return 0;
    r = ((b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const char32_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const char32_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (at(1) < lo || at(1) > hi || !cont(at(2))) return 0;
    r = ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const char32_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const char32_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (at(1) < lo || at(1) > hi || !cont(at(2)) || !cont(at(3))) return 0;
    r = ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Whether all of s is characters by decodeRune's rules.
inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const std::size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends the encoding of the scalar value r.
inline void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace lib::text
