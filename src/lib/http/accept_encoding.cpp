// Reading Accept-Encoding: each element's coding and qvalue, an explicit entry winning over "*".
#include "lib/http/accept_encoding.hpp"

#include <algorithm>

#include "lib/http/token.hpp"
#include "lib/text/text.hpp"

namespace lib::http {

namespace {

constexpr int kNoEntry = -1;

// A qvalue, "0" [ "." 0*3DIGIT ] or "1" [ "." 0*3("0") ], in thousandths; kNoEntry when s is not
// one.
int parseQValue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return kNoEntry;
  int whole = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty()) return whole * 1000;
  if (s[0] != '.' || s.size() > 4) return kNoEntry;
  s.remove_prefix(1);
  int frac = 0;
  int scale = 100;
  for (char c : s) {
    if (c < '0' || c > '9') return kNoEntry;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && frac != 0) return kNoEntry;
  return whole * 1000 + frac;
}

// The weight of one list element "coding [ OWS ; OWS q=qvalue ]", its coding set; kNoEntry
// when the element is malformed.
int parseElement(std::string_view element, std::string_view& coding) {
  std::size_t semi = element.find(';');
  coding = trimWhite(element.substr(0, semi));
  if (coding != "*" && !isToken(coding)) return kNoEntry;
  if (semi == std::string_view::npos) return 1000;
  std::string_view param = trimWhite(element.substr(semi + 1));
  if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
    return kNoEntry;
  }
  return parseQValue(param.substr(2));
}

// Deprecated aliases HTTP still asks recipients to honour.
std::string_view canonicalCoding(std::string_view c) {
  if (lib::text::asciiEqualFold(c, "x-gzip")) return "gzip";
  if (lib::text::asciiEqualFold(c, "x-compress")) return "compress";
  return c;
}

}  // namespace

Acceptance acceptance(const Header& h, std::string_view coding) {
  coding = canonicalCoding(coding);
  int own = kNoEntry;
  int any = kNoEntry;
  auto lower = [](int seen, int w) { return seen == kNoEntry ? w : std::min(seen, w); };
  for (const auto& [name, value] : h.fields()) {
    if (!lib::text::asciiEqualFold(name, "Accept-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view element = trimWhite(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (element.empty()) continue;
      std::string_view c;
      int w = parseElement(element, c);
      if (w == kNoEntry) continue;
      if (c == "*") {
        any = lower(any, w);
      } else if (lib::text::asciiEqualFold(canonicalCoding(c), coding)) {
        own = lower(own, w);
      }
    }
  }
  if (own != kNoEntry) return {.named = true, .weight = own};
  if (any != kNoEntry) return {.named = true, .weight = any};
  return {.named = false, .weight = lib::text::asciiEqualFold(coding, "identity") ? 1000 : 0};
}

}  // namespace lib::http
