// The shared text helpers; see text.hpp. Pure; any thread.
#include "lib/text/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "lib/text/utf8.hpp"

namespace lib::text {
namespace {

// Stateless string helpers that keep nothing between calls. Trimming, cutting, quoting and
// terminal escaping read characters through decodeRune, whose return of 0 marks a byte that starts
// no valid sequence; the loops then stop or step over that one byte. HTML escaping, ASCII folding
// and the path check compare single ASCII bytes, which works on UTF-8 because the bytes of longer
// characters are all 0x80 or above. quote wraps appendQuoted, which asks printableRune what may
// stand unescaped.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the space rune ending at s[end-1], or 0.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
  // Every space in isSpaceRune takes at most three bytes. The decoded length must equal n, so that
  // the character ends exactly at end: for U+00A0 (C2 A0), n = 1 sees a lone A0 and fails, n = 2
  // matches.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    char32_t r = 0;
    if (decodeRune(s, end - n, r) == n && isSpaceRune(r)) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t r = 0;
    std::size_t n = decodeRune(s, start, r);
    if (n == 0 || !isSpaceRune(r)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t n = spaceEndingAt(s, end);
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::string utf8Prefix(std::string_view s, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(s.size(), maxBytes));
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = decodeRune(s, i, r);
    // A bad byte grows to the three bytes of U+FFFD, so the limit is checked against out, not the
    // input position. With maxBytes 3, "a€b" gives "a": the euro sign would make 4 bytes, and
    // stopping there keeps the result a prefix.
    std::string_view piece = n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, n);
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search goes on in text after each match, so inserted text is not searched again. from must
  // hold at least one byte, as its length moves pos forward.
  for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string timestampUTC(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Integer division rounds toward zero, so times before 1970 are shifted to round down, which
  // keeps frac within 0..999999: us = -1 gives secs = -1 and frac = 999999, printed as
  // 23:59:59.999999.
  std::int64_t secs = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
  auto frac = static_cast<long>(us - secs * 1000000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Sized for any int the fields could hold, so nothing is ever cut.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld+00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The input is read once and the output never reread, so the & of an added entity is not escaped
  // again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool plainPathElements(std::string_view p) {
  for (;;) {
    std::size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    // An empty p, a leading or trailing slash and a double slash each give an empty part: "a/"
    // leaves "" once "a/" is removed.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    p.remove_prefix(slash + 1);
  }
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so unequal sizes settle it. Bytes from 0x80 up
  // must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool printableRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Masking off the lowest bit and the plane catches the last two code points of every plane, such
  // as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;
  return true;
}

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Stepped before the switch, because the named escapes leave it by continue, which starts
      // the next round of the loop.
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    char32_t r = 0;
    const std::size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    if (printableRune(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      // Four hex digits, highest first: U+200B gives 2, 0, 0, b.
      for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(kHex[(r >> shift) & 0xF]);
    }
    i += n;
  }
  out.push_back('"');
}

std::string escapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t n = b < 0x80 ? 1 : decodeRune(s, i, r);
    if (n == 2 && r < 0xA0) {  // C1
      out += "\\u00";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else if (n > 1) {
      out.append(s.substr(i, n));
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace lib::text
