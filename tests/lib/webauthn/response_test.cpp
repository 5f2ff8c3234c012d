/*
 * Feeds the two response parsers JSON built by SoftAuthenticator and checks the decoded fields as
 * well as the refusals. The fixture makes one registration and one login with the same key; tests
 * then edit the JSON text with replaceAll, so a bad case differs from an accepted response at a
 * chosen spot. No relying party takes part, so challenge, origin and signature are decoded here
 * but not verified.
 */
#include "lib/webauthn/response.hpp"

#include <gtest/gtest.h>

#include "lib/webauthn/errors.hpp"
#include "soft_authenticator.hpp"

namespace {

namespace wa = lib::webauthn;
using namespace webauthn_test;

// Resumes the search after the inserted text, so a replacement that contains the pattern, as in
// the repeated "type" case, is not matched again. The pattern must not be empty: it would match at
// every position and the loop would not end. Without a match the text comes back unchanged.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// Named objects rather than designated-initialiser temporaries: GCC 12 at -O2 misreports the
// temporaries' defaulted string members as maybe-uninitialized.
Registration registration() {
  Registration r;
  r.challenge = "Y2hhbGxlbmdl";
  return r;
}

Assertion assertion() {
  Assertion a;
  a.challenge = "Y2hhbGxlbmdl";
  return a;
}

// gtest builds a new fixture for each test, so a test may change reg or login freely. Declaration
// order matters: auth must exist first, and making reg sets its counter to 0 before login advances
// it to 1.
class ResponseParsing : public ::testing::Test {
 protected:
  SoftAuthenticator auth{-7};
  RegistrationOutput reg = auth.makeCredential(registration());
  AssertionOutput login = auth.getAssertion(assertion());
};

TEST_F(ResponseParsing, DecodesBothKinds) {
  auto r = wa::parseCredentialCreationResponse(reg.json());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, auth.credentialId());
  EXPECT_EQ(r->authenticatorAttachment, "cross-platform");
  EXPECT_EQ(r->clientData.type, "webauthn.create");
  EXPECT_EQ(r->clientData.challenge, "Y2hhbGxlbmdl");
  EXPECT_EQ(r->clientData.raw, reg.clientDataJSON);
  EXPECT_EQ(r->attestationObject.fmt, "none");
  // The default flags 0x41 include 0x40, which makes the authenticator write the attested
  // credential dereferenced here.
  EXPECT_EQ(r->attestationObject.authData.attestedCredential->credentialId, auth.credentialId());
  EXPECT_EQ(r->transports, std::vector<std::string>{"usb"});

  auto a = wa::parseCredentialRequestResponse(login.json());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->signature, login.signature);
  EXPECT_EQ(a->userHandle, std::optional<std::string>("user-1"));
  EXPECT_EQ(a->authenticatorData.signCount, 1u);
}

TEST_F(ResponseParsing, AcceptsPaddedBase64Url) {
  RegistrationOutput padded = reg;
  padded.clientDataJSON += "  ";  // a length that needs padding
  std::string json = padded.json();
  std::string text = b64url(padded.clientDataJSON);
  // The two spaces take the client data from 84 to 86 bytes, so its text has 115 characters and (4
  // - 3) % 4 adds one "=". The outer % 4 turns 4 into 0 for text that needs no padding.
  std::string withPad = text + std::string((4 - text.size() % 4) % 4, '=');
  ASSERT_NE(text, withPad);
  auto r = wa::parseCredentialCreationResponse(replaceAll(json, text, withPad));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->clientData.raw, padded.clientDataJSON);
}

TEST_F(ResponseParsing, AbsentOrNullUserHandle) {
  login.userHandle.reset();
  auto a = wa::parseCredentialRequestResponse(login.json());  // "userHandle":null
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->userHandle);
  // The pattern includes the comma before the member, so the remaining text is still valid JSON.
  auto b = wa::parseCredentialRequestResponse(replaceAll(login.json(), ",\"userHandle\":null", ""));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->userHandle);
}

TEST_F(ResponseParsing, MalformedInputIsAParseError) {
  std::string r = reg.json();
  std::string l = login.json();
  std::string cdj = b64url(reg.clientDataJSON);
  // Puts the fault inside the encoded client data while the outer JSON stays valid.
  auto withClientData = [&](std::string json) { return replaceAll(r, cdj, b64url(json)); };
  struct Case {
    const char* name;
    std::string json;
    bool registration = true;
  };
  // Patterns for "id" start at the quote, so rawId keeps its value. If a pattern stopped matching,
  // the unedited response would parse and its row would fail, so a stale row shows up.
  std::vector<Case> cases = {
      {"not JSON", "{\"id\":"},
      {"not an object", "[]"},
      {"id differs from rawId",
       replaceAll(r, "\"id\":\"" + b64url(auth.credentialId()), "\"id\":\"AAAA")},
      {"id not base64url", replaceAll(r, "\"id\":\"" + b64url(auth.credentialId()), "\"id\":\"*")},
      {"type not public-key", replaceAll(r, "\"public-key\"", "\"password\"")},
      {"repeated member",
       replaceAll(r, "\"type\":\"public-key\"", "\"type\":\"public-key\",\"type\":\"public-key\"")},
      {"missing response", replaceAll(r, "\"response\"", "\"resp\"")},
      {"missing attestationObject", replaceAll(r, "\"attestationObject\"", "\"attObj\"")},
      {"transports not a list",
       replaceAll(r, "\"transports\":[\"usb\"]", "\"transports\":\"usb\"")},
      {"clientDataJSON not base64url", replaceAll(r, cdj, cdj + "!")},
      {"clientDataJSON without challenge",
       withClientData(R"({"type":"webauthn.create","origin":"https://example.org"})")},
      {"clientDataJSON with crossOrigin as text",
       withClientData(
           R"({"type":"webauthn.create","challenge":"x","origin":"o","crossOrigin":"true"})")},
      {"clientDataJSON repeating challenge",
       withClientData(
           R"({"type":"webauthn.create","challenge":"x","challenge":"y","origin":"o"})")},
      {"clientDataJSON with invalid UTF-8",
       withClientData("{\"type\":\"webauthn.create\",\"challenge\":\"\xff\",\"origin\":\"o\"}")},
      {"empty signature",
       replaceAll(l, "\"signature\":\"" + b64url(login.signature), "\"signature\":\""), false},
      {"userHandle not a string",
       replaceAll(l, "\"userHandle\":\"" + b64url("user-1") + "\"", "\"userHandle\":1"), false},
      {"assertion without authenticatorData",
       replaceAll(l, "\"authenticatorData\"", "\"authData\""), false},
  };
  for (const auto& c : cases) {
    // Keeps its default value when the parser accepts the text, so no parse error is there for the
    // check below to find.
    lib::Error err;
    if (c.registration) {
      auto r = wa::parseCredentialCreationResponse(c.json);
      if (!r) err = r.error();
    } else {
      auto r = wa::parseCredentialRequestResponse(c.json);
      if (!r) err = r.error();
    }
    EXPECT_TRUE(lib::is(err, wa::ErrMalformed)) << c.name << ": " << err.text();
  }
}

TEST_F(ResponseParsing, ClientDataMayCarryExtraMembers) {
  std::string cdj = b64url(reg.clientDataJSON);
  std::string extra =
      R"({"type":"webauthn.create","challenge":"x","origin":"o","crossOrigin":false,)"
      R"("other_keys_can_be_added_here":"do not compare clientDataJSON against a template",)"
      R"("tokenBinding":{"status":"supported"}})";
  auto r = wa::parseCredentialCreationResponse(replaceAll(reg.json(), cdj, b64url(extra)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->clientData.tokenBindingStatus, std::optional<std::string>("supported"));
  EXPECT_FALSE(r->clientData.crossOrigin);
}

}  // namespace
