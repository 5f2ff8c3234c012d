#pragma once

// QR symbols (ISO/IEC 18004) through libqrencode, and their drawing as a compact SVG.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace lib::qr {

enum class Mode { Numeric, Alphanumeric, Byte };

// Numeric when every character is a digit, else alphanumeric when every character is in the QR
// alphanumeric set "0-9A-Z $%*+-./:", else byte.
Mode selectMode(std::string_view text);

// The modules of a symbol, without quiet zone.
struct Symbol {
  int version = 0;
  int width = 0;                      // modules per side
  std::vector<std::uint8_t> modules;  // width * width, row by row; 1 is dark

  bool dark(int x, int y) const {
    return modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(x)] != 0;
  }
};

// text as one segment in selectMode's mode, error correction level M, the smallest version
// that holds it. Fails on empty text and on text too long for any version.
Result<Symbol> encode(std::string_view text);

// One line: a white square of width + 8 (a four-module quiet zone all round) and one black
// path of 1x1 squares, one per dark module, in row order.
std::string svg(const Symbol& symbol);

// "data:image/svg+xml;base64," + the standard Base64 of svgText.
std::string svgDataURI(std::string_view svgText);

}  // namespace lib::qr
