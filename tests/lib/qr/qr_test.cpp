/*
 * Tests the QR encoder and its SVG output at three depths: the mode and version picked for known
 * texts, the exact SVG string, and a scan by an external decoder. Symbols from mustEncode go
 * through svg, then pathOf and squares turn the path text back into module coordinates. Those
 * coordinates include the four-module quiet zone, so the shape test and the rasteriser share one
 * unit. The scan needs /usr/bin/zbarimg and a writable temporary directory.
 */
#include "lib/qr/qr.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <utility>

#include "lib/crypto/crypto.hpp"
#include "support/process.hpp"

namespace lib::qr {
namespace {

// Thirty-one bytes as one byte-mode segment need version 3 at level M (26 fit in version 2);
// split into a byte and a numeric segment they would fit in version 2.
const std::string kVersion3 = "a" + std::string(30, '7');

// A refused text is recorded as a non-fatal failure and yields a default Symbol, so the calling
// test runs on to its own checks.
Symbol mustEncode(std::string_view text) {
  auto s = encode(text);
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or(Symbol{});
}

TEST(Qr, ModeSelection) {
  // One character outside a mode's set moves the whole text to the next wider mode: the A in 12A
  // rules out numeric, and the exclamation mark in HELLO! rules out alphanumeric.
  const std::vector<std::pair<std::string, Mode>> cases = {
      {"0123456789", Mode::Numeric},
      {"HELLO WORLD", Mode::Alphanumeric},
      {"A1 $%*+-./:", Mode::Alphanumeric},
      {"12A", Mode::Alphanumeric},
      {"Hello", Mode::Byte},
      {"HELLO!", Mode::Byte},
      {"HELLO_WORLD", Mode::Byte},
      {"caf\u00e9", Mode::Byte},
      {"otpauth://totp/A:B", Mode::Byte},
  };
  for (const auto& [text, mode] : cases)
    EXPECT_EQ(selectMode(text), mode) << text;
}

// The mode and level show in the version chosen: version 1 at level M holds 34 digits,
// 20 alphanumeric characters or 14 bytes.
TEST(Qr, SmallestVersionAtLevelMInTheSelectedMode) {
  const std::vector<std::pair<std::string, int>> cases = {
      {std::string(34, '9'), 1},
      {std::string(35, '9'), 2},
      {std::string(20, 'Z'), 1},
      {std::string(21, 'Z'), 2},
      {std::string(14, 'z'), 1},
      {std::string(15, 'z'), 2},
      {kVersion3, 3},
  };
  for (const auto& [text, version] : cases) {
    const Symbol s = mustEncode(text);
    EXPECT_EQ(s.version, version) << text;
    // Each version adds four modules a side: version 1 is 21 wide, version 3 is 29.
    EXPECT_EQ(s.width, 17 + 4 * version) << text;
    EXPECT_EQ(s.modules.size(), static_cast<std::size_t>(s.width * s.width));
  }
}

TEST(Qr, RefusesEmptyAndOversizedText) {
  EXPECT_FALSE(encode(""));
  auto big = encode(std::string(2332, 'z'));  // version 40-M holds 2331 bytes
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("too large"), std::string::npos) << big.error().text();
  // The longest text that fits must still pass, which pins the limit from both sides.
  EXPECT_TRUE(encode(std::string(2331, 'z')));
}

// Turns path text into the top-left corners of its squares, in path order. M4 4h1v1h-1zM5
// 4h1v1h-1z gives (4,4) and (5,4), with matches at offsets 0 and 12 and 24 characters consumed.
std::vector<std::pair<int, int>> squares(const std::string& path) {
  std::vector<std::pair<int, int>> out;
  static const std::regex square("M(\\d+) (\\d+)h1v1h-1z");
  std::size_t consumed = 0;
  for (auto it = std::sregex_iterator(path.begin(), path.end(), square);
       it != std::sregex_iterator(); ++it) {
    // The iterator silently skips text that does not match, so each match has to start where the
    // last one ended.
    EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << "separator in path";
    consumed += static_cast<std::size_t>(it->length());
    out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  // Catches text after the last match, which the check inside the loop never sees.
  EXPECT_EQ(consumed, path.size()) << "unparsed path text";
  return out;
}

// The path attribute of an SVG made by svg().
std::string pathOf(const std::string& svgText) {
  const std::string open = "<path fill=\"#000\" d=\"";
  const auto from = svgText.find(open);
  // An empty result parses as no squares at all, so a missing path shows up only when the caller
  // compares coordinates.
  if (from == std::string::npos) return "";
  const auto start = from + open.size();
  return svgText.substr(start, svgText.find('"', start) - start);
}

TEST(Svg, ExactShape) {
  const Symbol s = mustEncode(kVersion3);
  // The literals below depend on this width: 29 modules plus a quiet zone of 4 on each side make
  // 37.
  ASSERT_EQ(s.width, 29);
  const std::string text = svg(s);
  EXPECT_TRUE(text.starts_with(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 37 37\" "
      "shape-rendering=\"crispEdges\"><rect width=\"37\" height=\"37\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"M4 4h1v1h-1zM5 4h1v1h-1z"))
      << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("h1v1h-1z\"/></svg>"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("> <"), std::string::npos);

  // Every dark module once, row by row, shifted by the quiet zone; nothing else.
  std::vector<std::pair<int, int>> want;
  // Rows are the outer loop because the vectors are compared in order as well as in content.
  for (int y = 0; y < s.width; ++y) {
    for (int x = 0; x < s.width; ++x) {
      if (s.dark(x, y)) want.emplace_back(x + 4, y + 4);
    }
  }
  EXPECT_EQ(squares(pathOf(text)), want);
}

TEST(Svg, DataUri) {
  const std::string text = svg(mustEncode("HELLO"));
  const std::string uri = svgDataURI(text);
  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(uri.starts_with(prefix));
  EXPECT_EQ(crypto::base64Decode(uri.substr(prefix.size())), text);
}

// Rasterises the SVG's squares (module units, quiet zone included) at 8 pixels a module as a
// binary PGM, the simplest image zbarimg reads.
void writePgm(const std::filesystem::path& file, const std::string& svgText) {
  // The match holds iterators into svgText rather than copies, so it is valid only while that
  // string lives.
  const std::smatch m = [&] {
    std::smatch r;
    static const std::regex viewBox("viewBox=\"0 0 (\\d+) (\\d+)\"");
    std::regex_search(svgText, r, viewBox);
    return r;
  }();
  // A failed ASSERT returns from this function alone, which therefore has to be void.
  ASSERT_FALSE(m.empty());
  const int side = std::stoi(m[1]);
  constexpr int kScale = 8;
  const int px = side * kScale;
  // One byte a pixel, all white to begin with; a side of 37 gives 296 by 296 pixels.
  std::string pixels(static_cast<std::size_t>(px * px), static_cast<char>(255));
  for (const auto& [x, y] : squares(pathOf(svgText))) {
    ASSERT_LT(x, side);
    ASSERT_LT(y, side);
    for (int dy = 0; dy < kScale; ++dy) {
      for (int dx = 0; dx < kScale; ++dx) {
        // With a side of 37, the first pixel of module (4,4) is at 32 * 296 + 32 = 9504.
        pixels[static_cast<std::size_t>((y * kScale + dy) * px + x * kScale + dx)] = 0;
      }
    }
  }
  // Binary mode keeps pixel bytes from being translated as line ends, and the destructor flushes
  // the file before the scanner opens it.
  std::ofstream out(file, std::ios::binary);
  out << "P5\n" << px << " " << px << "\n255\n" << pixels;
}

TEST(Svg, ScansBackToTheText) {
  const std::string uri =
      "otpauth://totp/example.org:ann@example.com?algorithm=SHA1&digits=6&issuer=example.org"
      "&period=30&secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  // The random suffix keeps simultaneous runs out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qr_test_" + crypto::hexEncode(crypto::randomBytes(6)));
  std::filesystem::create_directories(dir);
  const auto file = dir / "symbol.pgm";
  writePgm(file, svg(mustEncode(uri)));

  testsupport::Process zbar("/usr/bin/zbarimg", {"--raw", "-q", file.string()}, {});
  const auto status = zbar.wait(std::chrono::seconds(30));
  // Removed before the assertion, since a failed ASSERT returns at once and would leave the
  // directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << zbar.stderrText();
  EXPECT_EQ(zbar.stdoutText(), uri + "\n");
}

}  // namespace
}  // namespace lib::qr
