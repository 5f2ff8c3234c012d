// Reading a frame row's {"v":[...]} numbers: straight from the text in the shape the upload
// writes, through the JSON parser otherwise. Pure; any thread.
#include "site/recordings/values.hpp"

#include <charconv>

#include "lib/json/json.hpp"

namespace site::recordings {
namespace {

constexpr std::string_view kHead = "{\"v\":[";
constexpr std::string_view kTail = "]}";

// True when the list's text holds no bracket, brace, quote or white space. A plain loop: the
// standard find_first_of calls memchr once per character, a sixth of the recording page's work on a
// large recording.
bool flat(std::string_view inner) {
  for (char ch : inner) {
    switch (ch) {
      case '[':
      case ']':
      case '{':
      case '}':
      case '"':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The writer of the upload leaves exactly this shape; anything else is read the long way.
bool slowItems(std::string_view data, std::string& out) {
  auto node = lib::json::parse(data);
  if (!node || node->kind != lib::json::Node::Kind::Object) return false;
  for (const auto& m : node->members) {
    if (m.key != "v") continue;
    if (m.value.kind != lib::json::Node::Kind::Array) return false;
    out.clear();
    for (std::size_t i = 0; i < m.value.items.size(); ++i) {
      if (m.value.items[i].kind != lib::json::Node::Kind::Number) return false;
      if (i > 0) out += ',';
      out += m.value.items[i].raw;
    }
    return true;
  }
  return false;
}

}  // namespace

bool valuesText(std::string_view data, std::string& out) {
  if (data.starts_with(kHead) && data.ends_with(kTail) && data.size() >= kHead.size() + 2) {
    std::string_view inner = data.substr(kHead.size(), data.size() - kHead.size() - kTail.size());
    if (flat(inner)) {
      out.assign(inner);
      return true;
    }
  }
  return slowItems(data, out);
}

bool parseValues(std::string_view data, std::vector<double>& out) {
  std::string slow;
  std::string_view inner;
  if (data.starts_with(kHead) && data.ends_with(kTail) && data.size() >= kHead.size() + 2) {
    inner = data.substr(kHead.size(), data.size() - kHead.size() - kTail.size());
  }
  if (inner.empty() || !flat(inner)) {
    if (!valuesText(data, slow)) return false;
    inner = slow;
  }
  const char* p = inner.data();
  const char* end = p + inner.size();
  while (p < end) {
    double v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) return false;
    out.push_back(v);
    p = next;
    if (p < end) {
      if (*p != ',') return false;
      ++p;
    }
  }
  return true;
}

}  // namespace site::recordings
