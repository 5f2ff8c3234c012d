/*
 * Checks decoding of COSE public keys and verification of signatures made with them. Freshly
 * generated test keys are encoded to CBOR, decoded by decodeKey, and the result is passed to
 * verify along with signatures from the same or another key. One group of checks covers matching
 * keys and signatures, another confuses signature schemes and encodings, and a last one feeds
 * decodeKey hand-built maps that it must refuse. Decoding reports failure through its result,
 * while verify answers with a plain bool, even for an empty signature.
 */
#include "lib/webauthn/cose.hpp"

#include <gtest/gtest.h>

#include "soft_authenticator.hpp"

namespace {

namespace cose = lib::webauthn::cose;
using namespace webauthn_test;

// Looping over kAlgorithms means an algorithm added there is covered here too, provided
// Key::generate can make a key for it.
TEST(Cose, KeysOfEveryAlgorithmDecodeAndVerify) {
  for (std::int64_t alg : cose::kAlgorithms) {
    SCOPED_TRACE(alg);
    Key key = Key::generate(alg);
    auto decoded = cose::decodeKey(key.cose());
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->alg, alg);
    std::string sig = key.sign("message");
    EXPECT_TRUE(cose::verify(*decoded, "message", sig));
    EXPECT_FALSE(cose::verify(*decoded, "messagE", sig));
    std::string bad = sig;
    // Flips a single bit and keeps the length, so the refusal cannot come from a size check. The
    // middle byte is picked by size because signature lengths differ between algorithms.
    bad[bad.size() / 2] ^= 0x40;
    EXPECT_FALSE(cose::verify(*decoded, "message", bad));
    EXPECT_FALSE(cose::verify(*decoded, "message", ""));
  }
}

TEST(Cose, SignatureSchemesDoNotMix) {
  // Both schemes hash with SHA-256, so the padding is what tells them apart: PKCS#1 v1.5 for -257
  // and PSS for -37.
  Key pkcs1 = Key::generate(-257);
  Key pss = Key::generate(-37);  // the same RSA key pair, other scheme
  auto pssKey = cose::decodeKey(pss.cose());
  auto pkcs1Key = cose::decodeKey(pkcs1.cose());
  ASSERT_TRUE(pssKey && pkcs1Key);
  EXPECT_FALSE(cose::verify(*pssKey, "m", pkcs1.sign("m")));
  EXPECT_FALSE(cose::verify(*pkcs1Key, "m", pss.sign("m")));

  // ECDSA must be DER: the raw r||s form is refused.
  Key ec = Key::generate(-7);
  auto ecKey = cose::decodeKey(ec.cose());
  std::string der = ec.sign("m");
  EXPECT_TRUE(cose::verify(*ecKey, "m", der));
  // 64 bytes is the length of a raw P-256 pair, 32 for each number. DER would have to open with
  // the SEQUENCE tag 0x30, not 0x01.
  EXPECT_FALSE(cose::verify(*ecKey, "m", std::string(64, '\x01')));
  // Adding a char appends a real zero byte; a "\x00" literal would count as an empty string and
  // leave the signature valid.
  EXPECT_FALSE(cose::verify(*ecKey, "m", der + '\x00'));  // trailing garbage after the DER
}

TEST(Cose, RefusesInconsistentKeys) {
  auto x32 = cborBytes(std::string(32, '\x11'));
  Key ec = Key::generate(-7);
  auto good = *cose::decodeKey(ec.cose());
  // Takes x as raw bytes but y as finished CBOR, so that a case can put another type there. The
  // compressed point case passes 0xf5, which is CBOR true, the sign-bit form of y.
  auto ecMap = [&](std::int64_t kty, std::int64_t alg, std::int64_t crv, std::string x,
                   std::string y) {
    return cborMap({{cborInt(1), cborInt(kty)},
                    {cborInt(3), cborInt(alg)},
                    {cborInt(-1), cborInt(crv)},
                    {cborInt(-2), cborBytes(x)},
                    {cborInt(-3), y}});
  };
  auto rsa = *cose::decodeKey(Key::generate(-257).cose());
  auto rsaMap = [](std::string n, std::string e) {
    return cborMap({{cborInt(1), cborInt(3)},
                    {cborInt(3), cborInt(-257)},
                    {cborInt(-1), cborBytes(n)},
                    {cborInt(-2), cborBytes(e)}});
  };
  std::string evenModulus = rsa.n;
  // The modulus is big-endian, so the lowest bit of the last byte decides whether it is even.
  evenModulus.back() &= '\xfe';
  struct Case {
    const char* name;
    std::string cbor;
  };
  // Sizes sit just past a limit: substr(1) leaves 31 of 32 bytes of x. The 1024-bit modulus is one
  // byte plus 127 with the top bit set, and the 8200-bit one is 1 + 1024 = 1025 bytes.
  std::vector<Case> cases = {
      {"kty RSA for ES256", ecMap(3, -7, 1, good.x, cborBytes(good.y))},
      {"P-384 curve for ES256", ecMap(2, -7, 2, good.x, cborBytes(good.y))},
      {"short x", ecMap(2, -7, 1, good.x.substr(1), cborBytes(good.y))},
      {"compressed point", ecMap(2, -7, 1, good.x, "\xf5")},
      {"point off the curve",
       ecMap(2, -7, 1, std::string(32, '\x01'), cborBytes(std::string(32, '\x02')))},
      {"unknown algorithm", ecMap(2, -47, 1, good.x, cborBytes(good.y))},
      {"missing alg", cborMap({{cborInt(1), cborInt(2)},
                               {cborInt(-1), cborInt(1)},
                               {cborInt(-2), cborBytes(good.x)},
                               {cborInt(-3), cborBytes(good.y)}})},
      {"extra kid parameter", cborMap({{cborInt(1), cborInt(2)},
                                       {cborInt(2), cborBytes("kid")},
                                       {cborInt(3), cborInt(-7)},
                                       {cborInt(-1), cborInt(1)},
                                       {cborInt(-2), cborBytes(good.x)},
                                       {cborInt(-3), cborBytes(good.y)}})},
      {"text label", cborMap({{cborText("kty"), cborInt(2)}})},
      {"X25519 curve for EdDSA", cborMap({{cborInt(1), cborInt(1)},
                                          {cborInt(3), cborInt(-8)},
                                          {cborInt(-1), cborInt(4)},
                                          {cborInt(-2), x32}})},
      {"Ed25519 key of 31 bytes", cborMap({{cborInt(1), cborInt(1)},
                                           {cborInt(3), cborInt(-8)},
                                           {cborInt(-1), cborInt(6)},
                                           {cborInt(-2), cborBytes(std::string(31, '\x11'))}})},
      {"RSA modulus of 1024 bits",
       cborMap({{cborInt(1), cborInt(3)},
                {cborInt(3), cborInt(-257)},
                {cborInt(-1), cborBytes("\xc1" + std::string(127, '\x01'))},
                {cborInt(-2), cborBytes("\x01\x00\x01")}})},
      {"RSA exponent of 1", rsaMap(rsa.n, "\x01")},
      {"RSA exponent even", rsaMap(rsa.n, "\x01\x00\x00")},
      {"RSA modulus even", rsaMap(evenModulus, rsa.e)},
      {"RSA modulus of 8200 bits", rsaMap("\x81" + std::string(1024, '\x01'), rsa.e)},
      {"not a map", cborArray({cborInt(1)})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(cose::decodeKey(c.cbor)) << c.name;
  }
}

}  // namespace
