#pragma once

// Authenticator-app secrets: generation with the provisioning QR image, and code checks with
// the usual parameters (SHA-1, 30-second steps, 6 digits, one step of tolerance either way).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace auth::totp {

struct GeneratedSecret {
  std::string secret;     // Base32, 32 characters; shown once for manual entry, never logged
  std::string qrDataUri;  // "data:image/svg+xml;base64,..." of the provisioning uri's QR code
  std::string uri;        // the otpauth provisioning uri itself
};

// A fresh secret for account (the e-mail address) at issuer (the site domain). Refuses an empty
// issuer or account name; errors come back unwrapped.
lib::Result<GeneratedSecret> GenerateSecret(std::string_view accountName, std::string_view issuer);

// The QR code of content (level M, automatic mode, smallest version) as one line of SVG.
lib::Result<std::string> qrSVG(std::string_view content);

// True when code is the secret's code for the current step or one step either side.
bool Validate(std::string_view code, std::string_view secret);

// The time step whose code matched, as Validate decides; callers record it with
// Store::acceptStep so that a code cannot be used twice.
std::optional<std::int64_t> validateStep(std::string_view code, std::string_view secret);

}  // namespace auth::totp
