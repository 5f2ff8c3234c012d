// JSON laid out for reading, cut to a byte limit; text that does not parse is shown as it is.
// Pure; any thread.
#include "site/recordings/pretty.hpp"

#include "lib/json/json.hpp"
#include "lib/text/text.hpp"

namespace site::recordings {
namespace {

using Kind = lib::json::Node::Kind;

// Stops adding once out is past limit: the caller cuts it anyway.
void layout(std::string& out, const lib::json::Node& n, int depth, std::size_t limit) {
  if (out.size() > limit) return;
  auto indent = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * d), ' ');
  };
  if (n.kind == Kind::Array) {
    if (n.items.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < n.items.size() && out.size() <= limit; ++i) {
      if (i > 0) out += ',';
      indent(depth + 1);
      layout(out, n.items[i], depth + 1, limit);
    }
    indent(depth);
    out += ']';
  } else if (n.kind == Kind::Object) {
    if (n.members.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    for (std::size_t i = 0; i < n.members.size() && out.size() <= limit; ++i) {
      if (i > 0) out += ',';
      indent(depth + 1);
      lib::json::appendString(out, n.members[i].key, false);
      out += ": ";
      layout(out, n.members[i].value, depth + 1, limit);
    }
    indent(depth);
    out += '}';
  } else {
    out += n.raw;
  }
}

}  // namespace

std::string prettyJSON(std::string_view text, std::size_t maxBytes) {
  std::string out;
  auto node = lib::json::parse(text);
  if (!node) {
    out = std::string(text);
  } else {
    layout(out, *node, 0, maxBytes);
  }
  if (out.size() > maxBytes) out = lib::text::utf8Prefix(out, maxBytes) + "…";
  return out;
}

}  // namespace site::recordings
