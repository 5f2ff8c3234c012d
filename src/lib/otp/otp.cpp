// HOTP and TOTP codes with OpenSSL's HMAC, Base32 secrets and the otpauth uri. No I/O; any
// thread.
#include "lib/otp/otp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cassert>
#include <cstdlib>

#include "lib/crypto/crypto.hpp"
#include "lib/text/percent_encoding.hpp"
#include "lib/text/text.hpp"

namespace lib::otp {

// The HMAC of the counter is cut down to 31 bits, and its last decimal digits are the code. totp
// and matchStep both come through here with a time step as the counter.
std::string hotp(std::string_view key, std::uint64_t counter, int digits) {
  // Nine is the limit because 10^9 still fits the 32-bit modulus and 10^10 does not.
  assert(digits >= 1 && digits <= 9);
  std::array<unsigned char, 8> msg{};
  // The counter is hashed as eight bytes, most significant first: 1 becomes seven zero bytes and
  // then 01.
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  // An empty key is legal for HMAC; hand OpenSSL a real pointer all the same.
  static const unsigned char kEmpty = 0;
  const void* keyData = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), keyData, static_cast<int>(key.size()), msg.data(), msg.size(), mac.data(),
           &macLen) == nullptr ||
      macLen != 20) {
    // Only an allocation failure gets here; there is no sensible code to return.
    std::abort();
  }
  // The offset is at most 15, so the four bytes read end at index 18 at the latest, inside the
  // 20-byte digest. A last byte of 0x5A gives offset 10 and bytes 10 to 13.
  const unsigned offset = mac[19] & 0x0F;
  // Clearing the top bit leaves a value that reads the same as signed or unsigned.
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(mac[offset + 3]);
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i)
    modulus *= 10;
  std::uint32_t value = binary % modulus;
  std::string out(static_cast<std::size_t>(digits), '0');
  // Fills from the right over a string of zeros, so a value of 42 with six digits gives "000042".
  for (int i = digits - 1; i >= 0 && value > 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out;
}

std::int64_t timeStep(std::int64_t unixTime) {
  std::int64_t q = unixTime / kPeriod;
  // Division truncates toward zero, so -1 / 30 is 0 with remainder -1 and must go down to -1. For
  // -30 the remainder is 0 and -1 is already right.
  if (unixTime % kPeriod < 0) --q;
  return q;
}

std::string totp(std::string_view key, std::int64_t unixTime, int digits) {
  const std::int64_t step = timeStep(unixTime);
  // A negative step would wrap to a huge counter in the cast below.
  assert(step >= 0);
  return hotp(key, static_cast<std::uint64_t>(step), digits);
}

std::string generateSecret() {
  // Twenty bytes fill four whole Base32 groups of five, so no padding arises; another size could
  // need some.
  return crypto::base32Encode(crypto::randomBytes(kSecretSize));
}

std::optional<std::string> decodeSecret(std::string_view secret) {
  std::string s(text::trimSpace(secret));
  // 26 characters get six "=" to reach 32; a length already divisible by 8, zero included, gets
  // none.
  if (s.size() % 8 != 0) s.append(8 - s.size() % 8, '=');
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return crypto::base32Decode(s);
}

std::string escapeLabel(std::string_view s) {
  return lib::text::percentEncode(s, "!$&'()*+,;=:@");
}

std::string escapeQueryValue(std::string_view s) {
  return lib::text::percentEncode(s, "!$'()*,:@");
}

std::string keyURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  // Joined before escaping, which works because escapeLabel keeps ":".
  std::string label = std::string(issuer) + ":" + std::string(account);
  // The digits and period are written out here, so a change to kDigits or kPeriod must be repeated
  // in this text.
  return "otpauth://totp/" + escapeLabel(label) +
         "?algorithm=SHA1&digits=6&issuer=" + escapeQueryValue(issuer) +
         "&period=30&secret=" + escapeQueryValue(secret);
}

Result<Key> generateKey(std::string_view issuer, std::string_view account) {
  if (issuer.empty()) return fail(ErrIssuerRequired);
  if (account.empty()) return fail(ErrAccountRequired);
  Key key;
  key.secret = generateSecret();
  key.uri = keyURI(issuer, account, key.secret);
  return key;
}

std::optional<std::int64_t> matchStep(std::string_view code, std::string_view secret,
                                      std::int64_t now) {
  const std::string_view trimmed = text::trimSpace(code);
  // Counted in bytes, and equal to the length hotp produces by default.
  if (trimmed.size() != static_cast<std::size_t>(kDigits)) return std::nullopt;
  const auto key = decodeSecret(secret);
  if (!key) return std::nullopt;
  const std::int64_t current = timeStep(now);
  // At time 59 the current step is 1, so steps 1, 2 and 0 are tried, which tolerates clocks one
  // step apart.
  for (std::int64_t step : {current, current + 1, current - 1}) {
    // In the first 30 seconds of the epoch the previous step is -1, which has no counter.
    if (step < 0) continue;
    if (crypto::equal(hotp(*key, static_cast<std::uint64_t>(step)), trimmed)) return step;
  }
  return std::nullopt;
}

}  // namespace lib::otp
