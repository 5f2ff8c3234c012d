// The sniffing signatures: markup first, then magic numbers, then plain text. Pure; any thread.
#include "lib/http/sniff.hpp"

#include <array>
#include <cstdint>

namespace lib::http {

namespace {

using namespace std::string_view_literals;

// Vertical tab does not count; isText() takes it for binary.
bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Markup must be followed by a byte that ends a tag name.
bool matchHTML(std::string_view data, std::string_view tag) {
  // The extra byte is the one after the tag: data ending right at "<html" does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto want = static_cast<unsigned char>(tag[i]);
    auto got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds lower case to upper, so 'h' (0x68) becomes 'H' (0x48). This is done
    // only where the tag has a letter; '<', '!', '1' and the space must match exactly.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  // Keeps short tags from claiming longer names: an "<abbr" matches "<A", but the 'b' that follows
  // is neither a space nor '>'.
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// mask must be as long as pattern, and pattern must hold 0 wherever mask does, since data is
// masked before it is compared.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

bool matchMasked(std::string_view data, const Masked& sig) {
  // Masked-out bytes count towards the length: the UTF-16 signatures need four bytes of data
  // though only two are compared.
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

// Reads the first four bytes as a big-endian box size, then looks for a brand starting with "mp4"
// at every fourth byte from 8: with a size of 24, at 8, 16 and 20. The box must lie wholly within
// data, which keeps each substr in range; a size of 8 or less leaves no brand to find.
bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box = 0;
  for (int i = 0; i < 4; ++i)
    box = box << 8 | static_cast<unsigned char>(data[i]);
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Bytes from 0x80 up pass, so UTF-8 counts as text, and so do ESC (0x1B) and an empty string.
bool isText(std::string_view data) {
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

// The order does not matter, as a match on any gives the same type. Letters must be upper case
// here, because matchHTML folds only the data.
constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

// Signatures checked from the first byte, in order, after markup and before audio/video.
const std::array<Masked, 12> kLeading = {{
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
}};

// In the RIFF and FORM entries bytes 4 to 7 are masked out, and bytes 8 to 11 tell the kinds
// apart. The literals need sv to keep their zero bytes, and are split before "AIFF" and "AVI "
// because the 'A' is a hex digit and would be read into the \x00 escape.
const std::array<Masked, 8> kMedia = {{
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
}};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Compared whole, zero bytes included, so these need no mask.
const std::array<Exact, 10> kTrailing = {{
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     "application/wasm"},
}};

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  // Markup is looked for behind leading white space, but the magic numbers must start at the first
  // byte and are matched against data.
  std::string_view trimmed = data.substr(firstNonWS);
  for (auto tag : kHTMLTags) {
    if (matchHTML(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const auto& sig : kLeading) {
    if (matchMasked(data, sig)) return sig.type;
  }
  for (const auto& sig : kMedia) {
    if (matchMasked(data, sig)) return sig.type;
  }
  if (matchMP4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // Embedded OpenType: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (const auto& sig : kTrailing) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  // Comes last because a signature such as "%PDF-" is itself text. An empty or all-blank body ends
  // here as plain text.
  if (isText(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace lib::http
