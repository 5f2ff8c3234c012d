/*
 * Checks the hashing, key derivation, encoding, random and AES-GCM helpers against published
 * vectors, round trips and malformed input. Binary data travels in std::string throughout, so
 * lengths are explicit wherever a zero byte may occur. Decoders and the AES-GCM calls return a
 * result that may hold no value, and the tests expect refusal, not a partial answer, for bad
 * input. The small helpers at the top turn hex text and byte ranges into the strings that the
 * vectors need.
 */
#include "lib/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace crypto = lib::crypto;

namespace {

// Bad hex in a vector is reported here and becomes an empty string, so the test goes on and the
// later comparison fails too.
std::string unhex(std::string_view hex) {
  auto b = crypto::hexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or("");
}

// Both ends are included: range(1, 25) gives 25 bytes. The counter is an int so that range(0, 255)
// ends; an 8-bit counter could not pass 255.
std::string range(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i)
    s.push_back(static_cast<char>(i));
  return s;
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(crypto::hexEncode(crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hexEncode(crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(
      crypto::hexEncode(crypto::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  // 131 bytes is longer than SHA-256's 64-byte block, so HMAC must hash the key before using it.
  const std::string bigKey(131, '\xaa');
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {range(1, 25), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {bigKey, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bigKey,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::hexEncode(crypto::hmacSha256(c.key, c.data)), c.mac) << c.data;
  }
  // An empty key is a valid (if weak) key, not a failure.
  EXPECT_EQ(crypto::hexEncode(crypto::hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hkdf, Rfc5869Vectors) {
  // Test case 1.
  EXPECT_EQ(crypto::hexEncode(
                crypto::hkdfSha256(std::string(22, '\x0b'), range(0, 12), range(0xf0, 0xf9), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt, no info.
  EXPECT_EQ(crypto::hexEncode(crypto::hkdfSha256(std::string(22, '\x0b'), "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_EQ(crypto::hkdfSha256("k", "s", "i", 0), "");
  // 255 blocks of 32 bytes, 8160 in all, is the most HKDF can give with SHA-256, because its block
  // counter is a single byte.
  EXPECT_EQ(crypto::hkdfSha256("k", "s", "i", 255 * 32).size(), 255u * 32);
}

TEST(Equal, ComparesContentAndLength) {
  EXPECT_TRUE(crypto::equal("", ""));
  EXPECT_TRUE(crypto::equal("abc", "abc"));
  EXPECT_FALSE(crypto::equal("abc", "abd"));
  EXPECT_FALSE(crypto::equal("abc", "ab"));
  EXPECT_FALSE(crypto::equal("", "a"));
  // The explicit length keeps the zero byte and what follows it. The next pair differs only after
  // that byte, so a comparison that stopped there would wrongly call them equal.
  EXPECT_TRUE(crypto::equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(crypto::equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Hex, RoundTripAndRejects) {
  const std::string all = range(0, 255);
  EXPECT_EQ(crypto::hexEncode("\x01\xab\xff"), "01abff");
  EXPECT_EQ(crypto::hexDecode(crypto::hexEncode(all)), all);
  // Decoding takes either case, while encoding gives lower case.
  EXPECT_EQ(crypto::hexDecode("0aFf"), std::string("\x0a\xff"));
  EXPECT_EQ(crypto::hexDecode(""), "");
  // Odd length, non-hex characters, a space and a 0x prefix are each refused; nothing is skipped
  // or trimmed.
  for (const std::string bad : {"abc", "zz", "0g", " 0a", "0x0a"}) {
    EXPECT_FALSE(crypto::hexDecode(bad).has_value()) << bad;
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(crypto::base64Encode(plain), encoded);
    EXPECT_EQ(crypto::base64Decode(encoded), plain) << encoded;
    // The URL form is the same text without padding, so "Zg==" becomes "Zg". The URL encoder omits
    // the padding, but its decoder takes both forms.
    std::string url = encoded;
    while (!url.empty() && url.back() == '=')
      url.pop_back();
    EXPECT_EQ(crypto::base64UrlEncode(plain), url);
    EXPECT_EQ(crypto::base64UrlDecode(url), plain) << url;
    EXPECT_EQ(crypto::base64UrlDecode(encoded), plain) << encoded;
  }
  const std::string all = range(0, 255);
  EXPECT_EQ(crypto::base64Decode(crypto::base64Encode(all)), all);
  EXPECT_EQ(crypto::base64UrlDecode(crypto::base64UrlEncode(all)), all);
  // The alphabets differ in their last two characters.
  EXPECT_EQ(crypto::base64Encode("\xfb\xff"), "+/8=");
  // The bits of 0xfb 0xff split into 62, 63 and 60: the first two give "+/" or "-_", and 60 is "8"
  // in both alphabets.
  EXPECT_EQ(crypto::base64UrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64, RejectsMalformedText) {
  // The standard decoder insists on exact padding at the very end, its own alphabet and no white
  // space or line breaks.
  for (const std::string bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zm8==", "Zg==Zg==", "Zm9v\n",
                                "Zm 9v", "-_8=", "Zm9v====", "=", "===="}) {
    EXPECT_FALSE(crypto::base64Decode(bad).has_value()) << bad;
  }
  // Padding may be left out but not half given: "Zg" decodes, "Zg=" does not. A lone last
  // character, as in "Z" or "Zm9vY", carries only 6 bits and cannot make a byte.
  for (const std::string bad : {"Z", "Zg=", "Zm8==", "+/8", "Zg==Zg", "Zm9v=", "Zm9vY"}) {
    EXPECT_FALSE(crypto::base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(crypto::base32Encode(plain), encoded);
    EXPECT_EQ(crypto::base32Decode(encoded), plain) << encoded;
    std::string lower = encoded;
    for (auto& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(crypto::base32Decode(lower), plain) << lower;
  }
  // Padding is optional on input but must fill the group of eight: "MY" needs six "=". Letters may
  // be in either case.
  EXPECT_EQ(crypto::base32Decode("MY======"), "f");
  EXPECT_EQ(crypto::base32Decode("MZXW6YQ="), "foob");
  EXPECT_EQ(crypto::base32Decode("mZxW6==="), "foo");
  const std::string all = range(0, 255);
  EXPECT_EQ(crypto::base32Decode(crypto::base32Encode(all)), all);
  // "M", "MZX" and "MZXW6Y" have lengths that no whole number of bytes encodes to. The others have
  // wrong padding or a character outside A-Z and 2-7.
  for (const std::string bad : {"M", "MZX", "MZXW6Y", "MY=", "MZXW6YQ==", "1ABC", "MZ!W", "MY ",
                                "========", "MZXW6YTB========"}) {
    EXPECT_FALSE(crypto::base32Decode(bad).has_value()) << bad;
  }
}

TEST(Random, BytesAndUuids) {
  EXPECT_EQ(crypto::randomBytes(0), "");
  const auto a = crypto::randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, crypto::randomBytes(32));

  // x: any lower-case hex digit; 4: the version; v: the variant (8, 9, a or b).
  const std::string_view shape = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
  // Compares position by position; the hyphens and the 4 in the shape stand for themselves through
  // the last branch.
  const auto matches = [&](std::string_view id) {
    if (id.size() != shape.size()) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const char c = id[i];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      const bool ok = shape[i] == 'x'   ? hex
                      : shape[i] == 'v' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                        : c == shape[i];
      if (!ok) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 500; ++i) {
    const auto id = crypto::uuidV4();
    ASSERT_TRUE(matches(id)) << id;
    // Index 19 is the "v" of the shape: 8 + 1 + 4 + 1 + 4 + 1 characters come before it.
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  // The variant keeps its two low random bits.
  EXPECT_EQ(variants.size(), 4u);
}

TEST(AesGcm, KnownAnswer) {
  // GCM test case 14 (McGrew and Viega): zero key, zero nonce, one zero block.
  const std::string key(32, '\0');
  // A sealed value is the 12-byte nonce, the ciphertext, then the 16-byte tag. Only opening can be
  // checked against a fixed answer, since aesGcmSeal picks its own nonce.
  const std::string sealed = std::string(12, '\0') + unhex("cea7403d4d606b6e074ec5d3baf39d18") +
                             unhex("d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(crypto::aesGcmOpen(key, sealed, ""), std::string(16, '\0'));
  // Test case 13: nothing to encrypt, only the tag.
  EXPECT_EQ(crypto::aesGcmOpen(
                key, std::string(12, '\0') + unhex("530f8afbc74536b9a963b4f1c4cb738b"), ""),
            "");
}

TEST(AesGcm, RoundTripAndTampering) {
  const std::string key = crypto::randomBytes(32);
  const std::string plain = "JBSWY3DPEHPK3PXP";
  const std::string aad = "user-17";
  auto sealed = crypto::aesGcmSeal(key, plain, aad);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  // 12 + 16 + 16 = 44 bytes here: the ciphertext is as long as the plaintext.
  ASSERT_EQ(sealed->size(), 12 + plain.size() + 16);
  EXPECT_EQ(crypto::aesGcmOpen(key, *sealed, aad), plain);
  // A fresh nonce every time.
  EXPECT_NE(crypto::aesGcmSeal(key, plain, aad).value().substr(0, 12), sealed->substr(0, 12));

  // Every byte is covered: nonce, ciphertext and tag.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    // Flips one bit in a fresh copy, so each pass tests a single changed byte.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(crypto::aesGcmOpen(key, bad, aad).has_value()) << "byte " << i;
  }
  // The associated data is not stored in the sealed value; the opener must supply the same text,
  // which ties the value to "user-17".
  EXPECT_FALSE(crypto::aesGcmOpen(key, *sealed, "user-18").has_value());
  EXPECT_FALSE(crypto::aesGcmOpen(key, *sealed, "").has_value());
  EXPECT_FALSE(crypto::aesGcmOpen(crypto::randomBytes(32), *sealed, aad).has_value());
  EXPECT_FALSE(crypto::aesGcmOpen(key, sealed->substr(0, sealed->size() - 1), aad).has_value());
  EXPECT_FALSE(crypto::aesGcmOpen(key, *sealed + "x", aad).has_value());
  // 27 bytes is one short of a nonce plus a tag, the smallest sealed value there can be.
  EXPECT_FALSE(crypto::aesGcmOpen(key, sealed->substr(0, 27), aad).has_value());
  EXPECT_FALSE(crypto::aesGcmOpen(key, "", aad).has_value());

  // Empty plaintext and empty associated data work too.
  auto empty = crypto::aesGcmSeal(key, "", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(crypto::aesGcmOpen(key, *empty, ""), "");
}

TEST(AesGcm, KeyMustBe32Bytes) {
  // 16 bytes would be a valid AES-128 key but is refused as well: only AES-256 is accepted.
  for (std::size_t n : {0, 16, 31, 33}) {
    const std::string key(n, 'k');
    EXPECT_FALSE(crypto::aesGcmSeal(key, "x", "").has_value()) << n;
    EXPECT_FALSE(crypto::aesGcmOpen(key, std::string(40, '\0'), "").has_value()) << n;
  }
}

}  // namespace
