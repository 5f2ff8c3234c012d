// QR encoding through libqrencode, in the densest mode the text allows, and the SVG drawing.
// Pure; any thread.
#include "lib/qr/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/crypto/crypto.hpp"

namespace lib::qr {
namespace {

// Encodes text as a QR symbol with libqrencode and draws it as SVG. encode picks a mode with
// selectMode, passes the text as one segment and copies the modules into a Symbol; svg draws that,
// and svgDataURI wraps the drawing. The library's objects sit in smart pointers with the deleters
// here, so an early error return frees them too.
struct InputDeleter {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct CodeDeleter {
  void operator()(QRcode* p) const { QRcode_free(p); }
};
using InputPtr = std::unique_ptr<QRinput, InputDeleter>;
using CodePtr = std::unique_ptr<QRcode, CodeDeleter>;

bool isAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         std::string_view(" $%*+-./:").find(c) != std::string_view::npos;
}

QRencodeMode toEncoderMode(Mode m) {
  switch (m) {
    case Mode::Numeric:
      return QR_MODE_NUM;
    case Mode::Alphanumeric:
      return QR_MODE_AN;
    case Mode::Byte:
      return QR_MODE_8;
  }
  return QR_MODE_8;
}

Error encoderError(int err) {
  if (err == ERANGE) return Error("qr encode: data too large for a QR symbol");
  // A null result with errno unset has no system message worth quoting.
  if (err == 0) return Error("qr encode: failed");
  return Error(std::string("qr encode: ") + std::strerror(err));
}

}  // namespace

Mode selectMode(std::string_view text) {
  bool digits = true;
  bool alnum = true;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (!isAlphanumeric(c)) alnum = false;
  }
  // Digits are also alphanumeric, so the narrower set must be tested first. "12" is numeric, "A1"
  // alphanumeric and "a1" byte. Empty text would count as numeric, but encode refuses it
  // beforehand.
  if (digits) return Mode::Numeric;
  if (alnum) return Mode::Alphanumeric;
  return Mode::Byte;
}

Result<Symbol> encode(std::string_view text) {
  if (text.empty()) return fail("qr encode: empty content");
  // No symbol holds more than 7089 characters (digits, level L), and the encoder takes an int.
  if (text.size() > 7089) return fail(encoderError(ERANGE));
  // Version 0 leaves the choice of symbol size to the library.
  InputPtr input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) return fail(encoderError(errno));
  if (QRinput_append(input.get(), toEncoderMode(selectMode(text)), static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    return fail(encoderError(errno));
  }
  CodePtr code(QRcode_encodeInput(input.get()));
  if (!code) return fail(encoderError(errno));
  Symbol s;
  s.version = code->version;
  s.width = code->width;
  // The symbol is square: version 1 is 21 modules wide, so n is 441.
  const auto n = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  s.modules.resize(n);
  // Bit 0 of each libqrencode byte is the module colour; the others describe its role.
  for (std::size_t i = 0; i < n; ++i)
    s.modules[i] = code->data[i] & 1;
  // The colours were copied because code frees the library's data on return.
  return s;
}

std::string svg(const Symbol& symbol) {
  // Four light modules on each side: a width of 21 gives a side of 29. The + 4 on both coordinates
  // below shifts the symbol inside that border.
  const std::string side = std::to_string(symbol.width + 8);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" +
                    side + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < symbol.width; ++y) {
    // The tail of the path command is the same for a whole row, so it is built once. Module (0, 0)
    // becomes "M4 4h1v1h-1z", a closed unit square.
    const std::string row = " " + std::to_string(y + 4) + "h1v1h-1z";
    for (int x = 0; x < symbol.width; ++x) {
      if (!symbol.dark(x, y)) continue;
      out += 'M';
      out += std::to_string(x + 4);
      out += row;
    }
  }
  out += "\"/></svg>";
  return out;
}

std::string svgDataURI(std::string_view svgText) {
  // Base64 spares escaping the quotes, angle brackets and # of the markup inside a URI.
  return "data:image/svg+xml;base64," + crypto::base64Encode(svgText);
}

}  // namespace lib::qr
