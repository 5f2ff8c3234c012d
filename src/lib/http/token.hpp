#pragma once

// HTTP's token and white-space grammar, shared by the units that read header fields.

#include <string_view>

namespace lib::http {

// A tchar: a visible ASCII character other than the delimiters.
inline bool isTokenChar(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// s without the white space around it; CR and LF count, as lenient readers of fields take them.
inline std::string_view trimWhite(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && white(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && white(s.back()))
    s.remove_suffix(1);
  return s;
}

}  // namespace lib::http
