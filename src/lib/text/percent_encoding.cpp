// Percent-encoding of URL parts.
#include "lib/text/percent_encoding.hpp"

namespace lib::text {
namespace {

// Builds a percent-encoded copy one byte at a time: bytes that are unreserved or listed in keep
// pass through, the others become three characters.
bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    // Made unsigned first, since a negative char would shift to a negative index. Byte 0xE9 gives
    // "%E9".
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace lib::text
