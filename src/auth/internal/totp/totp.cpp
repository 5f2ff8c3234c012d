// Authenticator-app secrets and codes over lib::otp, with the provisioning QR as SVG. No I/O;
// any thread.
#include "auth/internal/totp/totp.hpp"

#include <chrono>

#include "lib/otp/otp.hpp"
#include "lib/qr/qr.hpp"

namespace auth::totp {
namespace {

// Seconds since the Unix epoch, from which the 30-second steps are counted: 1000 falls in step 33.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// If the QR code cannot be made, the new key is dropped with the error; nothing has been stored by
// then.
lib::Result<GeneratedSecret> GenerateSecret(std::string_view accountName, std::string_view issuer) {
  auto key = lib::otp::generateKey(issuer, accountName);
  if (!key) return lib::fail(key.error());
  auto svg = qrSVG(key->uri);
  if (!svg) return lib::fail(svg.error());
  // The uri is moved out only now, after qrSVG has read it.
  return GeneratedSecret{.secret = std::move(key->secret),
                         .qrDataUri = lib::qr::svgDataURI(*svg),
                         .uri = std::move(key->uri)};
}

lib::Result<std::string> qrSVG(std::string_view content) {
  auto symbol = lib::qr::encode(content);
  if (!symbol) return lib::fail(symbol.error());
  return lib::qr::svg(*symbol);
}

bool Validate(std::string_view code, std::string_view secret) {
  return lib::otp::validate(code, secret, unixNow());
}

// Reads the clock itself, so use it in place of Validate, not after it: two calls could fall on
// either side of a step boundary and disagree.
std::optional<std::int64_t> validateStep(std::string_view code, std::string_view secret) {
  return lib::otp::matchStep(code, secret, unixNow());
}

}  // namespace auth::totp
