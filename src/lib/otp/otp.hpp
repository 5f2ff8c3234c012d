#pragma once

// One-time passwords: HOTP (RFC 4226) and TOTP (RFC 6238) with the common defaults that
// authenticator apps assume (HMAC-SHA-1, 30-second steps from the Unix epoch, 6 digits), the
// shared secret as Base32 text, and the otpauth key uri that apps scan.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace lib::otp {

inline constexpr int kDigits = 6;
inline constexpr std::int64_t kPeriod = 30;     // seconds
inline constexpr std::size_t kSecretSize = 20;  // bytes

inline const Sentinel ErrIssuerRequired{"issuer must be set"};
inline const Sentinel ErrAccountRequired{"account name must be set"};

// HOTP of counter under key: dynamic truncation modulo 10^digits, zero-padded to digits.
// digits must be 1..9.
std::string hotp(std::string_view key, std::uint64_t counter, int digits = kDigits);

// floor(unixTime / kPeriod), also for times before the epoch.
std::int64_t timeStep(std::int64_t unixTime);

// The code for the step holding unixTime; the step must not be negative.
std::string totp(std::string_view key, std::int64_t unixTime, int digits = kDigits);

// kSecretSize bytes from the OS CSPRNG as Base32 text (upper case, no padding): 32 characters.
std::string generateSecret();

// The key bytes of a Base32 secret as users type it: surrounding white space removed, padded
// with "=" to a multiple of 8, upper-cased. Nothing when it does not decode.
std::optional<std::string> decodeSecret(std::string_view secret);

// Percent-encoding for the key uri. Both keep the unreserved characters and "!$'()*,:@", and
// encode "/", "?", "#", "%", space, controls and every other byte as %XX (upper-case hex).
// A label also keeps "&", "=", "+" and ";", which a path may hold; a query value encodes them,
// so that any query parser (some split on ";" or read "+" as a space) gets the same value back.
std::string escapeLabel(std::string_view s);
std::string escapeQueryValue(std::string_view s);

// "otpauth://totp/" + issuer + ":" + account +
// "?algorithm=SHA1&digits=6&issuer=" + issuer + "&period=30&secret=" + secret, escaped as above.
std::string keyURI(std::string_view issuer, std::string_view account, std::string_view secret);

struct Key {
  std::string secret;  // Base32
  std::string uri;     // otpauth key uri
};

// A fresh secret and its key uri; refuses an empty issuer or account name.
Result<Key> generateKey(std::string_view issuer, std::string_view account);

// The step among T, T+1 and T-1 (tried in that order, T = timeStep(now)) whose code equals the
// submitted one. The code is trimmed of white space and must then be exactly kDigits characters;
// the secret is read as decodeSecret does. Codes are compared in constant time. Anything that
// does not check out is "no match".
std::optional<std::int64_t> matchStep(std::string_view code, std::string_view secret,
                                      std::int64_t now);

inline bool validate(std::string_view code, std::string_view secret, std::int64_t now) {
  return matchStep(code, secret, now).has_value();
}

}  // namespace lib::otp
