/*
 * Checks the making of a TOTP secret with its QR code, and the checking of codes against the
 * system clock. Expected values come by a second route: the image is decoded from its data URI and
 * compared with one drawn from a key URI spelt out here, and codes are computed with lib::otp from
 * the decoded secret.
 */
#include "auth/internal/totp/totp.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "lib/crypto/crypto.hpp"
#include "lib/otp/otp.hpp"

namespace auth::totp {
namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(GenerateSecret, SecretAndTheQrOfItsKeyUri) {
  auto a = GenerateSecret("ann@example.com", "example.org");
  auto b = GenerateSecret("ann@example.com", "example.org");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // Base32, the secret's form in a key URI, carries 5 bits a character, so 32 characters hold 20
  // bytes.
  EXPECT_EQ(a->secret.size(), 32u);
  EXPECT_NE(a->secret, b->secret);

  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(a->qrDataUri.starts_with(prefix));
  auto svg = lib::crypto::base64Decode(a->qrDataUri.substr(prefix.size()));
  ASSERT_TRUE(svg);
  auto want = qrSVG(
      "otpauth://totp/example.org:ann@example.com?algorithm=SHA1&digits=6"
      "&issuer=example.org&period=30&secret=" +
      a->secret);
  ASSERT_TRUE(want);
  EXPECT_EQ(*svg, *want);
}

TEST(GenerateSecret, RefusesEmptyNamesUnwrapped) {
  auto noIssuer = GenerateSecret("ann@example.com", "");
  ASSERT_FALSE(noIssuer);
  // The whole text is compared, so a prefix added to the error would fail here.
  EXPECT_EQ(noIssuer.error().text(), "issuer must be set");
  auto noAccount = GenerateSecret("", "example.org");
  ASSERT_FALSE(noAccount);
  EXPECT_EQ(noAccount.error().text(), "account name must be set");
  EXPECT_FALSE(qrSVG(""));
}

TEST(Validate, UsesTheClock) {
  auto gen = GenerateSecret("ann@example.com", "example.org");
  ASSERT_TRUE(gen);
  const auto key = lib::otp::decodeSecret(gen->secret);
  ASSERT_TRUE(key);
  // One clock reading feeds both the step and the code, so the two agree.
  const std::int64_t now = unixNow();
  const std::int64_t step = lib::otp::timeStep(now);
  const std::string code = lib::otp::totp(*key, now);
  EXPECT_TRUE(Validate(code, gen->secret));
  EXPECT_TRUE(Validate(" " + code + " ", gen->secret));
  // Even across a step boundary during the test, the code's own step is the one reported.
  EXPECT_EQ(validateStep(code, gen->secret), step);
  // Three 30-second steps back is refused, and a clock that moves on during the test takes it
  // further out of reach.
  const std::string old = lib::otp::hotp(*key, static_cast<std::uint64_t>(step - 3));
  EXPECT_FALSE(Validate(old, gen->secret));
  EXPECT_EQ(validateStep(old, gen->secret), std::nullopt);
}

}  // namespace
}  // namespace auth::totp
