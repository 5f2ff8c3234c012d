/*
 * Pins the exact JSON text of SessionData and checks that fromJSON restores what toJSON wrote, or
 * refuses text it cannot represent. The expected strings have their members in alphabetical order
 * and leave out empty ones, while expires is written even when nothing set it.
 */
#include "lib/webauthn/session.hpp"

#include <gtest/gtest.h>

namespace {

namespace wa = lib::webauthn;

TEST(SessionData, RegistrationFormAndRoundTrip) {
  wa::SessionData s;
  s.challenge = "abc-_";
  s.rpId = "example.org";
  s.userId = "user-1";
  s.credParams = {{"public-key", -7}, {"public-key", -257}};
  EXPECT_EQ(s.toJSON(), R"({"challenge":"abc-_","credParams":[{"alg":-7,"type":"public-key"},)"
                        R"({"alg":-257,"type":"public-key"}],"expires":"0001-01-01T00:00:00Z",)"
                        R"("rpId":"example.org","user_id":"dXNlci0x"})");
  auto back = wa::SessionData::fromJSON(s.toJSON());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->challenge, s.challenge);
  EXPECT_EQ(back->rpId, s.rpId);
  EXPECT_EQ(back->userId, s.userId);
  ASSERT_EQ(back->credParams.size(), 2u);
  EXPECT_EQ(back->credParams[1].alg, -257);
  EXPECT_EQ(back->credParams[1].type, "public-key");
  EXPECT_TRUE(back->allowedCredentials.empty());
}

TEST(SessionData, LoginFormAndRoundTrip) {
  wa::SessionData s;
  s.challenge = "c";
  s.rpId = "example.org";
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  s.userId = std::string("\x00\xff", 2);
  s.allowedCredentials = {"cred-a", std::string("\xfb\xff", 2)};
  // Binary ids use standard padded base64, not base64url: bytes fb ff become "+/8=" and 00 ff
  // become "AP8=".
  EXPECT_EQ(s.toJSON(),
            R"({"allowed_credentials":["Y3JlZC1h","+/8="],"challenge":"c",)"
            R"("expires":"0001-01-01T00:00:00Z","rpId":"example.org","user_id":"AP8="})");
  auto back = wa::SessionData::fromJSON(s.toJSON());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->userId, s.userId);
  EXPECT_EQ(back->allowedCredentials, s.allowedCredentials);
  EXPECT_TRUE(back->credParams.empty());
}

// The zero time that toJSON writes is accepted in the round trips, but a real expires value is
// refused here, as are a missing challenge, a fractional alg and text after the object.
TEST(SessionData, RefusesStatesItCannotHonour) {
  for (const char* bad : {
           "[]",
           "{}",
           R"({"challenge":""})",
           R"({"challenge":"c","user_id":"not base64!"})",
           R"({"challenge":"c","user_id":"dXNlci0x"} trailing)",
           R"({"challenge":"c","allowed_credentials":["%%"]})",
           R"({"challenge":"c","expires":"2030-01-01T00:00:00Z"})",
           R"({"challenge":"c","credParams":[{"type":"public-key","alg":-7.5}]})",
           R"({"challenge":"c","credParams":[{"type":"public-key"}]})",
       }) {
    EXPECT_FALSE(wa::SessionData::fromJSON(bad)) << bad;
  }
  // For these members null counts as absent rather than as a wrong type.
  auto withNulls = wa::SessionData::fromJSON(
      R"({"challenge":"c","allowed_credentials":null,"extensions":null,"credParams":null})");
  EXPECT_TRUE(withNulls);
}

}  // namespace

// rpId, userId and both lists stay empty, so the expected text also shows that they are left out.
TEST(SessionData, KeepsTheCallersBindingThroughTheRoundTrip) {
  wa::SessionData s;
  s.challenge = "c";
  s.boundTo = "recovery:sha256:00ff";
  EXPECT_EQ(
      s.toJSON(),
      R"({"bound_to":"recovery:sha256:00ff","challenge":"c","expires":"0001-01-01T00:00:00Z"})");
  auto back = wa::SessionData::fromJSON(s.toJSON());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->boundTo, s.boundTo);
}
