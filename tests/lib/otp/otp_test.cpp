/*
 * Checks one-time codes, from the bare HOTP and TOTP values through matching a typed code to the
 * secrets and otpauth URIs given to an authenticator app. hotp and totp take the raw key bytes,
 * while validate and matchStep take the Base32 secret, which is why both forms of one key are kept
 * here. matchStep returns the step that matched and validate only whether one did. Keys and times
 * are fixed except where secrets are generated, so the results repeat.
 */
#include "lib/otp/otp.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/crypto/crypto.hpp"

namespace lib::otp {
namespace {

// The key of the RFC 4226 and RFC 6238 (SHA-1) test vectors.
const std::string kKey = "12345678901234567890";
// Must stay below kKey, since globals in one file are initialised from top to bottom. The 20 bytes
// are 160 bits, which makes 32 characters of 5 bits without padding.
const std::string kSecret = crypto::base32Encode(kKey);

// The code of one time step at the default length. The step must not be negative, as the cast
// would turn it into a huge counter.
std::string code(std::int64_t step) {
  return hotp(kKey, static_cast<std::uint64_t>(step));
}

TEST(Hotp, Rfc4226AppendixD) {
  const std::vector<std::string> want = {"755224", "287082", "359152", "969429", "338314",
                                         "254676", "287922", "162583", "399871", "520489"};
  // The position in the list is the counter.
  for (std::uint64_t c = 0; c < want.size(); ++c) {
    EXPECT_EQ(hotp(kKey, c, 6), want[c]) << "counter " << c;
  }
}

TEST(Totp, Rfc6238AppendixBSha1) {
  // Time 59 lies in step 1, so its six-digit code 287082 is also the HOTP value for counter 1
  // above. The last time does not fit in 32 bits.
  const std::vector<std::pair<std::int64_t, std::string>> vectors = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [t, want] : vectors) {
    EXPECT_EQ(totp(kKey, t, 8), want) << "time " << t;
    // Six digits are the low six of the same truncated value (leading zeros kept).
    EXPECT_EQ(totp(kKey, t), want.substr(2)) << "time " << t;
    EXPECT_TRUE(validate(want.substr(2), kSecret, t)) << "time " << t;
  }
}

TEST(Totp, TimeStepFloorsAlsoBeforeTheEpoch) {
  EXPECT_EQ(timeStep(0), 0);
  EXPECT_EQ(timeStep(29), 0);
  EXPECT_EQ(timeStep(30), 1);
  EXPECT_EQ(timeStep(1111111111), 37037037);
  // Plain integer division would round towards zero and put -1 in step 0; flooring gives -1. The
  // value -30 is the first second of step -1, and -31 already belongs to step -2.
  EXPECT_EQ(timeStep(-1), -1);
  EXPECT_EQ(timeStep(-30), -1);
  EXPECT_EQ(timeStep(-31), -2);
}

TEST(MatchStep, OneStepOfToleranceEitherWay) {
  const std::int64_t now = 1111111111;  // step 37037037, 1 s into it
  const std::int64_t t = timeStep(now);
  for (std::int64_t d : {-1, 0, 1}) {
    EXPECT_EQ(matchStep(code(t + d), kSecret, now), t + d) << "offset " << d;
  }
  // A code from outside the window could match by chance, about one in a million, but key and time
  // are fixed, so the outcome does not change between runs.
  for (std::int64_t d : {-3, -2, 2, 3}) {
    EXPECT_EQ(matchStep(code(t + d), kSecret, now), std::nullopt) << "offset " << d;
  }
  // The step boundary moves the window: the last second of a step still sees the step before.
  EXPECT_EQ(matchStep(code(t - 1), kSecret, (t + 1) * 30 - 1), t - 1);
  // One second later the current step is t + 1, the window runs from t to t + 2, and the code of t
  // - 1 is refused.
  EXPECT_EQ(matchStep(code(t - 1), kSecret, (t + 1) * 30), std::nullopt);
}

TEST(MatchStep, TriesCurrentThenNextThenPrevious) {
  // Counters whose codes coincide, found by search for this key:
  // hotp(910737) == hotp(910738), and hotp(153567) == hotp(153569) != hotp(153568).
  ASSERT_EQ(code(910737), code(910738));
  // These asserts secure the premise: without the coincidences the order of the attempts could not
  // be seen in the results.
  ASSERT_EQ(code(153567), code(153569));
  ASSERT_NE(code(153568), code(153567));
  EXPECT_EQ(matchStep(code(910737), kSecret, 910737 * 30), 910737) << "current before next";
  EXPECT_EQ(matchStep(code(910738), kSecret, 910738 * 30), 910738) << "current before previous";
  // The current step 153568 has a different code, while both neighbours match. Getting 153569
  // rather than 153567 shows that the next step is tried first.
  EXPECT_EQ(matchStep(code(153567), kSecret, 153568 * 30), 153569) << "next before previous";
}

TEST(MatchStep, CodeShape) {
  const std::int64_t now = 1111111111;
  const std::string good = code(timeStep(now));
  struct Case {
    std::string code;
    bool ok;
  };
  // White space is dropped around the code but not within it. An additional leading zero is
  // refused too, so the code is compared as text of a fixed length and not as a number. Six spaces
  // have the right length but leave nothing after trimming.
  const std::vector<Case> cases = {
      {good, true},
      {" " + good + " ", true},
      {"\t" + good + "\r\n", true},
      {"\u00a0" + good + "\u3000", true},  // Unicode spaces count as white space
      {good.substr(0, 5), false},
      {good + "0", false},
      {"0" + good, false},
      {good.substr(0, 3) + " " + good.substr(3), false},
      {"", false},
      {"      ", false},
      {"abcdef", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(c.code, kSecret, now), c.ok) << "[" << c.code << "]";
  }
}

TEST(MatchStep, SecretAsTyped) {
  const std::int64_t now = 1234567890;
  // Secrets are accepted in lower case, with white space around them, and with or without the "="
  // padding.
  std::string lower = kSecret;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string shortKey = "abc";  // 24 bits: 5 Base32 characters, padded to 8 when read
  const std::string shortSecret = crypto::base32Encode(shortKey);
  ASSERT_EQ(shortSecret.size(), 5u);
  // The expected code comes from the raw key, so it does not depend on how the secret is decoded.
  const std::string shortCode = hotp(shortKey, static_cast<std::uint64_t>(timeStep(now)));

  EXPECT_TRUE(validate(code(timeStep(now)), lower, now));
  EXPECT_TRUE(validate(code(timeStep(now)), "  " + kSecret + "\n", now));
  EXPECT_TRUE(validate(shortCode, shortSecret, now));
  EXPECT_TRUE(validate(shortCode, shortSecret + "===", now));
  // In turn: a sign outside the alphabet, nine characters, where the ninth alone cannot make up a
  // byte, the digit 1, which Base32 does not use, and a space inside.
  for (std::string bad : {"GEZDGNB!", "GEZDGNBVG", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", "GE ZD"}) {
    EXPECT_FALSE(validate(code(timeStep(now)), bad, now)) << bad;
  }
}

TEST(MatchStep, NoStepBeforeTheEpoch) {
  // At time 5 the current step is 0, so the step before it would be -1, for which there is no
  // counter.
  EXPECT_EQ(matchStep(code(0), kSecret, 5), 0);
  EXPECT_EQ(matchStep(code(1), kSecret, 5), 1);
  EXPECT_EQ(matchStep(code(0), kSecret, -5), 0);  // T = -1: only T+1 exists
}

TEST(Secret, TwentyRandomBytesAsBase32) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string s = generateSecret();
    // 20 bytes are 160 bits, hence 32 characters and no padding.
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
    const auto key = decodeSecret(s);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), kSecretSize);
    // With 160 random bits, a repeat within 50 draws practically means the source is not random.
    EXPECT_TRUE(seen.insert(s).second) << "repeated secret";
  }
}

TEST(KeyUri, ParametersInAlphabeticalOrder) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  EXPECT_EQ(
      keyURI("Acme", "ann", secret),
      "otpauth://totp/Acme:ann?algorithm=SHA1&digits=6&issuer=Acme&period=30&secret=" + secret);
  EXPECT_EQ(keyURI("example.org", "Ann.Lee+tag@example.com", secret),
            "otpauth://totp/example.org:Ann.Lee+tag@example.com?algorithm=SHA1&digits=6"
            "&issuer=example.org&period=30&secret=" +
                secret);
  // A space becomes %20 in both parts, never "+". The "&" may stay in the label, because it
  // separates parameters only after the "?".
  EXPECT_EQ(keyURI("Acme Corp", "ann & bob", secret),
            "otpauth://totp/Acme%20Corp:ann%20&%20bob?algorithm=SHA1&digits=6"
            "&issuer=Acme%20Corp&period=30&secret=" +
                secret);
}

TEST(KeyUri, Escaping) {
  struct Case {
    std::string in, label, query;
  };
  // The query column also escapes "&", "=", "+" and ";", which could end a value or be read as a
  // space. "/", "?", "#" and "%" are escaped in both because they would change how the URI is
  // divided. Non-ASCII text is escaped byte by byte, so "é" gives %C3%A9.
  const std::vector<Case> cases = {
      {"a b", "a%20b", "a%20b"},
      {"a&b=c+d;e", "a&b=c+d;e", "a%26b%3Dc%2Bd%3Be"},
      {"x@y:z", "x@y:z", "x@y:z"},
      {"-._~!$'()*,", "-._~!$'()*,", "-._~!$'()*,"},
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e", "a%2Fb%3Fc%23d%25e"},
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"caf\u00e9\t", "caf%C3%A9%09", "caf%C3%A9%09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLabel(c.in), c.label) << c.in;
    EXPECT_EQ(escapeQueryValue(c.in), c.query) << c.in;
  }
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two characters after it is copied as it stands. "+" is not turned into a space
    // either, so a writer that used it for spaces would fail the comparison.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two hex digits; the loop's own increment passes the "%".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Reads the uri back the way a scanner would: label from the path, query split on "&" and "=".
TEST(KeyUri, ParsesBackToTheSameValues) {
  // The names contain the characters that divide a URI, and an account with colons of its own.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"Acme", "ann"},
      {"A&B Co=op+1;x", "ann+1@example.com"},
      {"R\u00e9seau #1 / test?", "o'brien@example.com"},
      {"100% sure", "name:with:colons"},
  };
  for (const auto& [issuer, account] : inputs) {
    const std::string uri = keyURI(issuer, account, "ABC");
    const std::string prefix = "otpauth://totp/";
    ASSERT_TRUE(uri.starts_with(prefix)) << uri;
    const auto q = uri.find('?');
    ASSERT_NE(q, std::string::npos);
    // A bare "#" would start a fragment and cut off the parameters after it.
    EXPECT_EQ(uri.find('#'), std::string::npos) << uri;
    EXPECT_EQ(uri.find('?', q + 1), std::string::npos) << uri;
    const std::string path = uri.substr(prefix.size(), q - prefix.size());
    EXPECT_EQ(path.find('/'), std::string::npos) << "label is one segment: " << uri;
    EXPECT_EQ(percentDecode(path), issuer + ":" + account);
    std::map<std::string, std::string> params;
    // Kept apart from the map, which sorts its keys and would hide a wrong order.
    std::vector<std::string> order;
    std::string_view query = std::string_view(uri).substr(q + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      // Without another "&", amp is npos and substr takes the whole remainder; the query is then
      // set to empty, which ends the loop.
      const auto pair = query.substr(0, amp);
      const auto eq = pair.find('=');
      ASSERT_NE(eq, std::string_view::npos) << uri;
      order.emplace_back(pair.substr(0, eq));
      params[std::string(pair.substr(0, eq))] = percentDecode(pair.substr(eq + 1));
      query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"algorithm", "digits", "issuer", "period", "secret"}));
    EXPECT_EQ(params["issuer"], issuer);
    EXPECT_EQ(params["secret"], "ABC");
  }
}

TEST(GenerateKey, RefusesEmptyNames) {
  auto noIssuer = generateKey("", "ann");
  ASSERT_FALSE(noIssuer);
  // Compared by identity with is(), so the wording of the message is free to change.
  EXPECT_TRUE(is(noIssuer.error(), ErrIssuerRequired));
  auto noAccount = generateKey("Acme", "");
  ASSERT_FALSE(noAccount);
  EXPECT_TRUE(is(noAccount.error(), ErrAccountRequired));

  auto key = generateKey("Acme", "ann");
  ASSERT_TRUE(key);
  // The secret is random, so the expected URI is built from the one returned.
  EXPECT_EQ(key->uri, keyURI("Acme", "ann", key->secret));
  EXPECT_TRUE(validate(totp(*decodeSecret(key->secret), 1700000000), key->secret, 1700000000));
}

}  // namespace
}  // namespace lib::otp
