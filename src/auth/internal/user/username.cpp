// User-name, role-name and e-mail rules, lower case by ICU's simple case mapping. Pure; any
// thread.
#include "auth/internal/user/username.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lib/text/text.hpp"

namespace auth::user {

// Names pass through here in two ways. The validators judge the text exactly as given and stop at
// the first broken rule, returning an empty status when none is broken. The normalizers judge
// nothing and return a folded copy, so a caller that needs both must call both. The set's
// transparent comparator allows lookup without building a std::string, and its entries must stay
// lower case because ValidateUsername lowers the name before looking it up.
const std::set<std::string, std::less<>> reservedUsernames = {
    "admin", "moderator", "system", "root", "support", "vontra",
};

namespace {

// Lower-cases code point by code point; invalid bytes become U+FFFD.
std::string unicodeLower(std::string_view s) {
  std::string out;
  // Only a first guess at the size: U+023A takes two bytes and its lower case U+2C65 three, and an
  // invalid byte grows to three.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT reports ill-formed bytes as a negative value, which must be replaced before
    // U8_APPEND_UNSAFE, since that macro checks nothing.
    if (c < 0) c = 0xFFFD;
    c = u_tolower(c);
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool allowedChar(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

lib::Status ValidateUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 20) return lib::fail("username must be 3-20 characters");
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  int32_t len = static_cast<int32_t>(name.size());
  int32_t i = 0;
  bool first = true;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !allowedChar(c)) {
      return lib::fail(
          "username contains invalid characters; allowed: letters, digits, underscore, hyphen");
    }
    if (first && (c == '_' || c == '-')) {
      return lib::fail("username must start with a letter or digit");
    }
    first = false;
  }
  // The loop has let only ASCII through, so ASCII lowering covers every letter here: "Admin"
  // becomes "admin" and is refused.
  if (reservedUsernames.contains(lib::text::asciiLower(name))) {
    return lib::fail("username is reserved");
  }
  return {};
}

lib::Status validateRoleName(std::string_view name) {
  if (name.empty() || name.size() > 32) return lib::fail("role name must be 1-32 characters");
  // front() needs the empty name ruled out first, as the line above does.
  if (name.front() < 'a' || name.front() > 'z') {
    return lib::fail("role name must start with a letter a-z");
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return lib::fail("role name may hold only a-z, 0-9 and -");
    }
  }
  return {};
}

std::string NormalizeEmail(std::string_view email) {
  return unicodeLower(lib::text::trimSpace(email));
}

std::string normalizeCI(std::string_view name) {
  return unicodeLower(name);
}

}  // namespace auth::user
