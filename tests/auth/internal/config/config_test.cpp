/*
 * Tests of how settings are read, driven through an injected lookup function so that the process
 * environment plays no part. A test builds an Env map, wraps it with lookupIn and hands it to
 * loadFrom, which gives either a filled configuration or one error text naming the problems found.
 * Most loadFrom cases start from minimal() and change one or two entries, so a failure points at
 * that change. The last two tests cover the integer and comma-list parsers on their own.
 */
#include "auth/internal/config/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace auth::config {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned function holds a reference, so the map must outlive it. A missing key gives an
// empty string, which means the loader cannot tell an unset variable from an empty one.
Lookup lookupIn(const Env& env) {
  return [&env](std::string_view key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  };
}

// base64 of 32 zero bytes.
const std::string kKey64 = std::string(43, 'A') + "=";

// The four settings that have no default, enough for dev but not for prod, which also wants
// AUTH_TOTP_KEY. The session key is exactly 32 bytes, the shortest length accepted.
Env minimal() {
  return {{"AUTH_POSTGRES_DSN", "postgres://u@h/db"},
          {"AUTH_REDIS_PASSWORD", "pw"},
          {"AUTH_SESSION_HMAC_KEY", std::string(32, 'k')},
          {"AUTH_ALLOWED_ORIGINS", "http://localhost:8080"}};
}

TEST(Load, MinimalSettingsGiveTheDefaults) {
  Env env = minimal();
  auto c = loadFrom(lookupIn(env));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Env, "dev");
  EXPECT_TRUE(c->IsDev());
  EXPECT_FALSE(c->CookieSecure());
  EXPECT_EQ(c->RedisAddr, "127.0.0.1:6379");
  EXPECT_EQ(c->WebAuthnRPID, "localhost");
  EXPECT_EQ(c->WebAuthnRPDisplayName, std::string(SITE_DOMAIN) + " Auth");
  // minimal() sets no AUTH_WEBAUTHN_RP_ORIGINS; the expected list equals its AUTH_ALLOWED_ORIGINS
  // value.
  EXPECT_EQ(c->WebAuthnRPOrigins, std::vector<std::string>{"http://localhost:8080"});
  // 336 hours are 14 days.
  EXPECT_EQ(c->SessionTTL, std::chrono::hours(336));
  EXPECT_EQ(c->RateLimit.RegisterBeginPerHour, 5);
  EXPECT_EQ(c->RateLimit.LoginBeginPerHour, 30);
  EXPECT_EQ(c->RateLimit.LoginFinishPerHour, 6);
  EXPECT_EQ(c->RateLimit.LoginFinishPerCredentialPerHour, 6);
  EXPECT_EQ(c->RateLimit.TotpFinishPerHour, 6);
  EXPECT_EQ(c->RateLimit.totpFinishPerAccountPerHour, 20);
  EXPECT_EQ(c->RateLimit.accountChangesPerHour, 30);
  EXPECT_EQ(c->RateLimit.adminChangesPerHour, 120);
  EXPECT_EQ(c->MinCredentialsForActive, 1);
}

// The whole error text is compared, so the wording, the "; " separator and the order of the checks
// are all fixed here. Reordering two checks in the loader breaks the cases with several problems.
TEST(Load, ReportsEveryProblemInOrder) {
  struct Case {
    const char* name;
    Env env;
    std::string want;  // empty: success
  };
  // Takes the map by value and returns the changed copy, so cases share nothing and calls can be
  // nested to set two keys.
  auto with = [](Env e, const char* k, std::string v) {
    e[k] = std::move(v);
    return e;
  };
  // The code-key cases sit on either side of the length limit. 43 base64 digits carry 258 bits,
  // which is 32 bytes and 2 spare bits; 42 digits carry 252 bits, only 31 bytes and 4 spare. Both
  // texts are 44 characters long with padding, so only the decoded length tells them apart.
  const Case cases[] = {
      {"nothing set",
       {},
       "AUTH_POSTGRES_DSN is required; AUTH_REDIS_PASSWORD is required; "
       "AUTH_SESSION_HMAC_KEY must be at least 32 bytes; AUTH_ALLOWED_ORIGINS is required"},
      {"31-byte key", with(minimal(), "AUTH_SESSION_HMAC_KEY", std::string(31, 'k')),
       "AUTH_SESSION_HMAC_KEY must be at least 32 bytes"},
      {"32-byte key", with(minimal(), "AUTH_SESSION_HMAC_KEY", std::string(32, 'k')), ""},
      {"capital Dev", with(minimal(), "AUTH_ENV", "Dev"), "AUTH_ENV must be \"dev\" or \"prod\""},
      {"other env", with(minimal(), "AUTH_ENV", "staging"), "AUTH_ENV must be \"dev\" or \"prod\""},
      {"empty env is dev", with(minimal(), "AUTH_ENV", ""), ""},
      {"prod needs a code key", with(minimal(), "AUTH_ENV", "prod"),
       "AUTH_TOTP_KEY must be 32 bytes, base64-encoded"},
      {"prod with a code key", with(with(minimal(), "AUTH_ENV", "prod"), "AUTH_TOTP_KEY", kKey64),
       ""},
      {"code key of 31 bytes", with(minimal(), "AUTH_TOTP_KEY", std::string(42, 'A') + "=="),
       "AUTH_TOTP_KEY must be 32 bytes, base64-encoded"},
      {"code key not base64", with(minimal(), "AUTH_TOTP_KEY", "not base64!"),
       "AUTH_TOTP_KEY must be 32 bytes, base64-encoded"},
      {"origins only commas", with(minimal(), "AUTH_ALLOWED_ORIGINS", " , ,, "),
       "AUTH_ALLOWED_ORIGINS is required"},
      {"rp origins single comma", with(minimal(), "AUTH_WEBAUTHN_RP_ORIGINS", ","),
       "AUTH_WEBAUTHN_RP_ORIGINS is required"},
      {"all at once", with(with({}, "AUTH_ENV", "x"), "AUTH_WEBAUTHN_RP_ORIGINS", ","),
       "AUTH_POSTGRES_DSN is required; AUTH_REDIS_PASSWORD is required; "
       "AUTH_SESSION_HMAC_KEY must be at least 32 bytes; AUTH_WEBAUTHN_RP_ORIGINS is required; "
       "AUTH_ALLOWED_ORIGINS is required; AUTH_ENV must be \"dev\" or \"prod\""},
  };
  for (const auto& c : cases) {
    auto got = loadFrom(lookupIn(c.env));
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST(Load, KeyIsRawBytesAndStringsVerbatim) {
  Env env = minimal();
  // One space and 31 letters make 32 bytes; trimming would leave 31 and the load would be refused.
  env["AUTH_SESSION_HMAC_KEY"] = " " + std::string(31, 'x');  // the space counts
  env["AUTH_REDIS_ADDR"] = " redis:1 ";
  env["AUTH_ENV"] = "prod";
  env["AUTH_TOTP_KEY"] = kKey64;
  auto c = loadFrom(lookupIn(env));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->SessionHMACKey.size(), 32u);
  EXPECT_EQ(c->RedisAddr, " redis:1 ");
  EXPECT_TRUE(c->CookieSecure());
  EXPECT_FALSE(c->IsDev());
  EXPECT_EQ(c->totpKey, std::string(32, '\0'));
}

TEST(Load, DevDerivesTheCodeKeyFromTheSessionKey) {
  Env a = minimal(), b = minimal();
  b["AUTH_SESSION_HMAC_KEY"] = std::string(32, 'z');
  auto ca = loadFrom(lookupIn(a)), cb = loadFrom(lookupIn(b));
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->totpKey.size(), 32u);
  EXPECT_NE(ca->totpKey, cb->totpKey);
  EXPECT_EQ(ca->totpKey, loadFrom(lookupIn(a))->totpKey) << "stable across restarts";
  // Both keys are 32 bytes, so finding one inside the other would mean that they are equal.
  EXPECT_EQ(ca->totpKey.find(ca->SessionHMACKey), std::string::npos);
}

TEST(GetenvInt, ParsesWholeSignedDecimalsOnly) {
  struct Case {
    std::string value;
    std::int64_t want;
  };
  // The fallback 30 differs from each number that parses here, so a wrong fallback cannot pass
  // unnoticed. Spaces are not trimmed, leading zeros do not mean octal, and a value one past the
  // 64-bit maximum gives the fallback instead of being clamped.
  const Case cases[] = {
      {"", 30},
      {"abc", 30},
      {" 7", 30},
      {"7 ", 30},
      {"-1", -1},
      {"+7", 7},
      {"0", 0},
      {"+", 30},
      {"-", 30},
      {"1_000", 30},
      {"0x10", 30},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 30},
      {"007", 7},
      {"1.5", 30},
  };
  for (const auto& c : cases) {
    Env env{{"N", c.value}};
    EXPECT_EQ(getenvInt(lookupIn(env), "N", 30), c.want) << "value '" << c.value << "'";
  }
}

TEST(SplitCSV, TrimsDropsEmptyKeepsOrderAndDuplicates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitCSV(""), V{});
  // Three fields holding nothing but white space, so nothing is left.
  EXPECT_EQ(splitCSV(" , \t,\n"), V{});
  EXPECT_EQ(splitCSV(" https://a.example , https://b.example,, https://c.example "),
            (V{"https://a.example", "https://b.example", "https://c.example"}));
  EXPECT_EQ(splitCSV("a,a"), (V{"a", "a"}));
  // No-break space and ideographic space are white space too.
  EXPECT_EQ(splitCSV("\u00a0x\u3000,y"), (V{"x", "y"}));
}

}  // namespace
}  // namespace auth::config
