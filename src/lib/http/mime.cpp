// The built-in media types and the reader of mime.types text; the host's table is read once, on
// first use. Any thread.
#include "lib/http/mime.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "lib/text/text.hpp"

namespace lib::http {

namespace {

using namespace std::string_view_literals;

// What browsers need right for the pages and assets a site serves, whatever the host's
// mime.types says. ".ico" follows the IANA name, as Debian's table does.
constexpr std::array<std::pair<std::string_view, std::string_view>, 50> kBuiltin{{
    {".aac", "audio/aac"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".glb", "model/gltf-binary"},
    {".gltf", "model/gltf+json"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jsonld", "application/ld+json"},
    {".m4a", "audio/mp4"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};

// typeByExtension finds entries by binary search, so one out of order could be missed at run time;
// here it stops the build instead. The order is by byte: ".htm" before ".html", ".mp3" before
// ".mp4".
static_assert(std::ranges::is_sorted(kBuiltin, {},
                                     &std::pair<std::string_view, std::string_view>::first));

// RFC 2045's token: its delimiters leave out braces.
bool isMimeTokenChar(char c) {
  // Taken as unsigned so that bytes of 0x80 and above land in one range whether plain char is
  // signed or not. Space, controls, DEL and non-ASCII bytes fail on the range alone.
  auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return "()<>@,;:\\\"/[]?="sv.find(c) == std::string_view::npos;
}

bool isMimeToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, isMimeTokenChar);
}

// A bare "type/subtype": the file's fields are whitespace-separated, so parameters never fit.
bool validMediaType(std::string_view t) {
  // Splits at the first slash; a second one stays in the subtype, where it is no token character,
  // so "a/b/c" fails, as do "text" and "text/".
  auto slash = t.find('/');
  return slash != std::string_view::npos && isMimeToken(t.substr(0, slash)) &&
         isMimeToken(t.substr(slash + 1));
}

const std::unordered_map<std::string, std::string>& systemTypes() {
  // A function-local static: built once, by whichever thread gets here first.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::ifstream in("/etc/mime.types");
    // A file that cannot be opened gives an empty table, which is kept for the life of the process
    // like any other: one installed later goes unnoticed.
    if (!in) return std::unordered_map<std::string, std::string>{};
    std::ostringstream text;
    text << in.rdbuf();
    return parseMimeTypes(text.str());
  }();
  return table;
}

}  // namespace

std::unordered_map<std::string, std::string> parseMimeTypes(std::string_view text) {
  std::unordered_map<std::string, std::string> out;
  while (!text.empty()) {
    // With no newline left, find gives npos and the line is all the rest; the cap below then keeps
    // remove_prefix from going one past the end.
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));

    std::string_view type;
    std::size_t i = 0;
    for (bool first = true;; first = false) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
        ++i;
      // A '#' counts only where a field would begin: "a#b" is one field. A blank line, or a type
      // without extensions, ends here and adds nothing.
      if (i == line.size() || line[i] == '#') break;
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        ++i;
      std::string_view field = line.substr(start, i - start);
      if (first) {
        type = field;
        // Leaves the field loop, so the line's extensions are dropped along with its type.
        if (!validMediaType(type)) break;
        continue;
      }
      std::string value(type);
      // "Text/HTML htm" stores ".htm" as "Text/HTML; charset=utf-8": the lower-casing serves the
      // test alone, and the type keeps its own spelling.
      if (lib::text::asciiLower(type.substr(0, 5)) == "text/") value += "; charset=utf-8";
      out.insert_or_assign("." + lib::text::asciiLower(field), std::move(value));
    }
  }
  return out;
}

std::string typeByExtension(std::string_view ext) {
  if (ext.size() < 2 || ext[0] != '.') return {};
  std::string key = lib::text::asciiLower(ext);
  // Gives the first entry not below the key, which may be a neighbour: ".jpe" lands on ".jpeg".
  // Hence the equality test before it is used.
  auto it = std::ranges::lower_bound(kBuiltin, std::string_view(key), {},
                                     &std::pair<std::string_view, std::string_view>::first);
  if (it != kBuiltin.end() && it->first == key) return std::string(it->second);
  // Reached only when the built-in table has no entry, so the host's file stays unread until the
  // first such extension.
  const auto& sys = systemTypes();
  if (auto s = sys.find(key); s != sys.end()) return s->second;
  return {};
}

}  // namespace lib::http
