/*
 * Runs WebAuthn registration and sign-in ceremonies against a relying party, with a software
 * authenticator playing the client side. The first tests look at the JSON options and the session
 * state that the begin calls return. The ceremony tests then go the whole way: a registration
 * yields a credential, the test stores it in a user, and a login checks an assertion against it
 * and returns the updated credential. Tables of cases alter the authenticator's input, its
 * finished response or the server's state, and compare the classified outcome with the expected
 * one. The distinction between malformed and refused input is part of what is checked, and a
 * suspicious counter is a third outcome in which the login still succeeds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ceremony.hpp"
#include "lib/json/json.hpp"
#include "lib/webauthn/encoding.hpp"

namespace {

using namespace webauthn_test;
namespace wa = lib::webauthn;
using lib::json::Node;

// Searches linearly and returns the first member of that name, or nullptr if there is none. The
// pointer leads into the node passed in, so the parsed tree must outlive it. Many callers
// dereference the result at once, which is valid just where the member is known to be present.
const Node* member(const Node& n, std::string_view name) {
  for (const auto& [k, v] : n.members) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Builds a new user on each call, with no credentials, so a test can change its copy without
// affecting another. The fields are the user handle, the account name and the display name, in
// that order.
wa::User ann() {
  return wa::User{"user-1", "ann@example.org", "Ann", {}};
}

// The arguments are the relying party id, its display name and the allowed origins. An origin list
// that is empty or holds an empty string is refused. The id must look like a domain name: no
// scheme, IP address, underscore, empty label, trailing dot, or hyphen at the edge of a label. An
// empty id is accepted at this point.
TEST(RelyingPartyCreate, RefusesMissingOriginsAndBadIds) {
  EXPECT_FALSE(wa::RelyingParty::create({"example.org", "Example", {}}));
  EXPECT_FALSE(wa::RelyingParty::create({"example.org", "Example", {""}}));
  for (const char* bad : {"exa mple.org", "-bad.org", "bad-.org", "a..b", "example.org.",
                          "127.0.0.1", "https://example.org", "ex_ample.org"}) {
    EXPECT_FALSE(wa::RelyingParty::create({bad, "Example", {"https://example.org"}})) << bad;
  }
  for (const char* good : {"", "localhost", "example.org", "login.example-site.co.uk"}) {
    EXPECT_TRUE(wa::RelyingParty::create({good, "Example", {"https://example.org"}})) << good;
  }
}

TEST(BeginRegistration, OptionsCarryTheOfferedMembersOnly) {
  auto rp = exampleParty();
  auto begin = rp.beginRegistration(ann());
  ASSERT_TRUE(begin) << begin.error().text();
  auto root = lib::json::parse(begin->options);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->members.size(), 1u);
  const Node* pk = member(*root, "publicKey");
  ASSERT_NE(pk, nullptr);

  std::vector<std::string> names;
  for (const auto& [k, v] : pk->members)
    names.push_back(k);
  // Sorting makes the comparison independent of the order in the JSON, while an extra or missing
  // member still fails it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"authenticatorSelection", "challenge",
                                             "pubKeyCredParams", "rp", "timeout", "user"}));

  // Decoding proves both that the text is valid base64url and that it stands for 32 bytes. The
  // session keeps the encoded text, which is why the next check compares strings without decoding.
  auto challenge = wa::encoding::base64UrlDecode(member(*pk, "challenge")->string);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->size(), 32u);
  EXPECT_EQ(member(*pk, "challenge")->string, begin->session.challenge);
  // Compares the number as written in the JSON. WebAuthn timeouts are in milliseconds, so 300000
  // is five minutes.
  EXPECT_EQ(member(*pk, "timeout")->raw, "300000");
  EXPECT_EQ(member(*pk, "authenticatorSelection")->raw, "{}");
  EXPECT_EQ(member(*member(*pk, "rp"), "id")->string, "example.org");
  EXPECT_EQ(member(*member(*pk, "rp"), "name")->string, "Example");
  const Node* user = member(*pk, "user");
  EXPECT_EQ(member(*user, "id")->string, "dXNlci0x");  // "user-1", unpadded base64url
  EXPECT_EQ(member(*user, "name")->string, "ann@example.org");
  EXPECT_EQ(member(*user, "displayName")->string, "Ann");

  std::vector<std::string> algs;
  for (const auto& p : member(*pk, "pubKeyCredParams")->items) {
    EXPECT_EQ(member(p, "type")->string, "public-key");
    algs.emplace_back(member(p, "alg")->raw);
  }
  // Not sorted, unlike the member names above: in WebAuthn the order of pubKeyCredParams states
  // preference, so moving an entry changes which algorithm an authenticator is asked to favour.
  EXPECT_EQ(algs, (std::vector<std::string>{"-7", "-35", "-36", "-257", "-258", "-259", "-37",
                                            "-38", "-39", "-8"}));

  EXPECT_EQ(begin->session.userId, "user-1");
  EXPECT_EQ(begin->session.rpId, "example.org");
  // The offered algorithms travel in the session, so that finishing the registration can refuse a
  // key whose algorithm was not offered.
  EXPECT_EQ(begin->session.credParams.size(), 10u);
  EXPECT_TRUE(begin->session.allowedCredentials.empty());

  // The same user on the same relying party must still get a new challenge; a repeated one would
  // let an old response fit a new ceremony.
  auto again = rp.beginRegistration(ann());
  EXPECT_NE(again->session.challenge, begin->session.challenge);
}

TEST(BeginRegistration, ExcludesHeldCredentialsAndAsksForAResidentKeyWhenTold) {
  auto rp = exampleParty();
  wa::User u = ann();
  u.credentials.resize(2);
  // Credential ids are raw bytes, not text. These three encode to "AQL_", whose last character
  // shows the base64url alphabet, since plain base64 would give "AQL/".
  u.credentials[0].id = std::string("\x01\x02\xff", 3);
  u.credentials[0].transports = {"internal", "hybrid"};
  u.credentials[1].id = "key-2";
  auto begin = rp.beginRegistration(u, {.excludeExisting = true, .residentKey = "preferred"});
  ASSERT_TRUE(begin) << begin.error().text();
  auto root = lib::json::parse(begin->options);
  const Node* pk = member(*root, "publicKey");
  // "preferred" must also write requireResidentKey as false; the older boolean is true just for
  // "required" in WebAuthn. Comparing raw text fixes the member order as well.
  EXPECT_EQ(member(*pk, "authenticatorSelection")->raw,
            "{\"requireResidentKey\":false,\"residentKey\":\"preferred\"}");
  // The second credential has no transports, so that member is left out instead of being written
  // as an empty array. The five bytes of "key-2" become seven characters without padding.
  EXPECT_EQ(member(*pk, "excludeCredentials")->raw,
            "[{\"id\":\"AQL_\",\"transports\":[\"internal\",\"hybrid\"],\"type\":\"public-key\"},"
            "{\"id\":\"a2V5LTI\",\"type\":\"public-key\"}]");

  // Without being told, a user's credentials stay out of the options.
  auto plain = rp.beginRegistration(u);
  // The parsed tree is a temporary that lasts until the end of this statement, long enough for the
  // pointer comparison.
  EXPECT_EQ(member(*member(*lib::json::parse(plain->options), "publicKey"), "excludeCredentials"),
            nullptr);
}

TEST(BeginRegistration, FailsWithoutDisplayNameOrUserHandle) {
  // An empty display name passes create, so the relying party can be dereferenced here; the
  // failure comes later, when a registration needs the name.
  auto rp = *wa::RelyingParty::create({"example.org", "", {"https://example.org"}});
  EXPECT_FALSE(rp.beginRegistration(ann()));
  auto rp2 = exampleParty();
  wa::User noId = ann();
  noId.id.clear();
  EXPECT_FALSE(rp2.beginRegistration(noId));
  // WebAuthn allows user handles of 1 to 64 bytes. The empty id above and these 65 bytes lie just
  // outside the two ends.
  noId.id.assign(65, 'x');
  EXPECT_FALSE(rp2.beginRegistration(noId));
}

TEST(BeginLogin, ListsEveryCredentialAndFailsWithoutAny) {
  auto rp = exampleParty();
  wa::User user = ann();
  // A login for a named user has nothing to offer when that user holds no credentials, so it fails
  // instead of sending an empty list. beginDiscoverableLogin is the call that sends one.
  EXPECT_FALSE(rp.beginLogin(user));

  wa::Credential a, b;
  a.id = "cred-a";
  a.transports = {"usb", "nfc"};
  b.id = "cred-b";
  user.credentials = {a, b};
  auto begin = rp.beginLogin(user);
  ASSERT_TRUE(begin) << begin.error().text();
  auto root = lib::json::parse(begin->options);
  const Node* pk = member(*root, "publicKey");
  std::vector<std::string> names;
  for (const auto& [k, v] : pk->members)
    names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"allowCredentials", "challenge", "rpId", "timeout"}));
  EXPECT_EQ(member(*pk, "rpId")->string, "example.org");
  EXPECT_EQ(member(*pk, "timeout")->raw, "300000");
  const auto& allow = member(*pk, "allowCredentials")->items;
  ASSERT_EQ(allow.size(), 2u);
  EXPECT_EQ(member(allow[0], "id")->string, "Y3JlZC1h");
  EXPECT_EQ(member(allow[0], "type")->string, "public-key");
  EXPECT_EQ(member(allow[0], "transports")->raw, R"(["usb","nfc"])");
  // No transports were set for the second credential, so the member must be absent, not an empty
  // array.
  EXPECT_EQ(member(allow[1], "transports"), nullptr);
  // The session holds the raw ids, whereas the options carry them in base64url: "cred-a" here is
  // "Y3JlZC1h" there.
  EXPECT_EQ(begin->session.allowedCredentials, (std::vector<std::string>{"cred-a", "cred-b"}));
  EXPECT_EQ(begin->session.userId, "user-1");
  EXPECT_TRUE(begin->session.credParams.empty());
}

TEST(BeginDiscoverableLogin, OffersNoCredentialAndNamesNoUser) {
  auto rp = exampleParty();
  auto begin = rp.beginDiscoverableLogin();
  ASSERT_TRUE(begin) << begin.error().text();
  auto root = lib::json::parse(begin->options);
  ASSERT_TRUE(root);
  const Node* pk = member(*root, "publicKey");
  ASSERT_NE(pk, nullptr);
  std::vector<std::string> names;
  for (const auto& [k, v] : pk->members)
    names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"allowCredentials", "challenge", "rpId", "timeout"}));
  // The list is present but empty, which leaves the choice of account to the authenticator.
  EXPECT_EQ(member(*pk, "allowCredentials")->raw, "[]");
  EXPECT_EQ(member(*pk, "challenge")->string, begin->session.challenge);
  EXPECT_TRUE(begin->session.userId.empty());
  EXPECT_TRUE(begin->session.allowedCredentials.empty());
  // Parked and taken back, the state still names no user.
  auto back = wa::SessionData::fromJSON(begin->session.toJSON());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->userId.empty());
  EXPECT_EQ(back->rpId, "example.org");
}

// Every algorithm family, registered with "none" and with packed self attestation, then used to
// sign in twice.
TEST(Ceremonies, RegisterAndSignInForEveryAlgorithm) {
  auto rp = exampleParty();
  for (std::int64_t alg : wa::cose::kAlgorithms) {
    for (const char* fmt : {"none", "packed"}) {
      SCOPED_TRACE(std::to_string(alg) + " " + fmt);
      SoftAuthenticator auth(alg);
      Registration r;
      r.fmt = fmt;
      r.flags = 0x41 | 0x04 | 0x08;  // UP UV BE AT
      // Starts the counter above zero so that the later sign-ins, expected at 8 and 9, show that
      // the count is taken from the authenticator and moves on.
      r.signCount = 7;
      r.transports = {"internal", "hybrid"};
      auto cred = registerCredential(rp, ann(), auth, r);
      ASSERT_TRUE(cred) << cred.error().text();
      EXPECT_EQ(cred->id, auth.credentialId());
      EXPECT_EQ(cred->publicKey, auth.key().cose());
      EXPECT_EQ(cred->attestationFormat, fmt);
      // With packed and no certificate, the credential key signs its own attestation, hence
      // "self"; "none" carries no signature and so gives no evidence of origin.
      EXPECT_EQ(cred->attestationType, std::string(fmt) == "none" ? "none" : "self");
      EXPECT_EQ(cred->aaguid, auth.aaguid());
      EXPECT_EQ(cred->signCount, 7u);
      EXPECT_EQ(cred->transports, (std::vector<std::string>{"internal", "hybrid"}));
      EXPECT_TRUE(cred->flags.userPresent);
      EXPECT_TRUE(cred->flags.userVerified);
      EXPECT_TRUE(cred->flags.backupEligible);
      EXPECT_FALSE(cred->flags.backupState);
      EXPECT_FALSE(cred->cloneWarning);

      wa::User user = ann();
      user.credentials = {*cred};
      Assertion a;
      // Gives 0x19. BE must be repeated because the credential was registered with it, whereas BS
      // may change from one sign-in to the next: it was clear at registration and is set here.
      a.flags = 0x01 | 0x08 | 0x10;  // UP BE BS, no UV: not required
      auto first = login(rp, user, auth, a);
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(first->signCount, 8u);
      EXPECT_FALSE(first->flags.userVerified);
      EXPECT_TRUE(first->flags.backupState);
      EXPECT_FALSE(first->cloneWarning);
      // Stores the returned credential as a real caller must, so that the second login is measured
      // against count 8 and not the 7 from registration.
      user.credentials = {*first};
      auto second = login(rp, user, auth, a);
      ASSERT_TRUE(second) << second.error().text();
      EXPECT_EQ(second->signCount, 9u);
    }
  }
}

TEST(Ceremonies, AttestationWithCertificates) {
  auto rp = exampleParty();
  struct Case {
    const char* fmt;
    std::int64_t alg;
  };
  for (Case c : {Case{"packed-x5c", -7}, Case{"packed-x5c", -257}, Case{"packed-x5c", -8},
                 Case{"fido-u2f", -7}}) {
    SCOPED_TRACE(std::string(c.fmt) + " " + std::to_string(c.alg));
    SoftAuthenticator auth(c.alg);
    Registration r;
    r.fmt = c.fmt;
    // Puts the authenticator's own AAGUID in the certificate, since a packed certificate that
    // names one must match the authenticator data.
    r.certificate.aaguid = auth.aaguid();
    // Resets the certificate to its defaults, which drops the AAGUID just set; that extension
    // belongs to the packed format.
    if (std::string(c.fmt) == "fido-u2f") r.certificate = {};
    auto cred = registerCredential(rp, ann(), auth, r);
    ASSERT_TRUE(cred) << cred.error().text();
    EXPECT_EQ(cred->attestationType, "basic");
    // "packed-x5c" is just the test's way of asking for packed with a certificate. The format
    // reported on the credential is plain "packed".
    EXPECT_EQ(cred->attestationFormat, std::string(c.fmt) == "fido-u2f" ? "fido-u2f" : "packed");
    wa::User user = ann();
    user.credentials = {*cred};
    auto signedIn = login(rp, user, auth);
    EXPECT_TRUE(signedIn) << signedIn.error().text();
  }
}

// The certificate requirements of packed attestation, one fault at a time.
TEST(Ceremonies, PackedCertificateRequirements) {
  auto rp = exampleParty();
  struct Case {
    const char* name;
    // Edits the default certificate fields, which meet the requirements as the first case shows.
    // The second argument is the AAGUID of the authenticator in use, known only once the loop has
    // created it.
    std::function<void(CertificateFields&, const std::string& aaguid)> change;
    Outcome expect;
  };
  // The AAGUID extension is optional, as the first case passes without it, but when present it
  // must match, be 16 bytes long and not be marked critical. The version 1 case also drops the
  // basic constraints, because X.509 extensions exist only from version 3 on.
  std::vector<Case> cases = {
      {"all requirements met", [](CertificateFields&, const std::string&) {}, Outcome::Ok},
      {"matching AAGUID extension",
       [](CertificateFields& s, const std::string& a) { s.aaguid = a; }, Outcome::Ok},
      {"other AAGUID",
       [](CertificateFields& s, const std::string&) { s.aaguid = std::string(16, 'x'); },
       Outcome::Refused},
      {"critical AAGUID extension",
       [](CertificateFields& s, const std::string& a) {
         s.aaguid = a;
         s.aaguidCritical = true;
       },
       Outcome::Refused},
      {"AAGUID of 15 bytes",
       [](CertificateFields& s, const std::string& a) { s.aaguid = a.substr(1); },
       Outcome::Refused},
      {"wrong OU", [](CertificateFields& s, const std::string&) { s.ou = "Attestation"; },
       Outcome::Refused},
      {"no C", [](CertificateFields& s, const std::string&) { s.c.clear(); }, Outcome::Refused},
      {"no O", [](CertificateFields& s, const std::string&) { s.o.clear(); }, Outcome::Refused},
      {"no CN", [](CertificateFields& s, const std::string&) { s.cn.clear(); }, Outcome::Refused},
      {"CA certificate", [](CertificateFields& s, const std::string&) { s.ca = true; },
       Outcome::Refused},
      {"no basic constraints",
       [](CertificateFields& s, const std::string&) { s.basicConstraints = false; },
       Outcome::Refused},
      {"version 1",
       [](CertificateFields& s, const std::string&) {
         s.version = 1;
         s.basicConstraints = false;
       },
       Outcome::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator auth(-7);
    Registration r;
    r.fmt = "packed-x5c";
    // Has to run before registerCredential, which takes the registration with the certificate
    // fields already changed.
    c.change(r.certificate, auth.aaguid());
    // Comparing names instead of enum values makes a failure print the outcome in words.
    EXPECT_EQ(name(classify(registerCredential(rp, ann(), auth, r))), name(c.expect));
  }
}

using Ctx = std::function<void(wa::User&, wa::SessionData&, const SoftAuthenticator&)>;

// Starts from a default registration, which is a valid one, and applies the change, so that a case
// in a table can be a single expression stating just what differs.
Registration reg(const std::function<void(Registration&)>& change) {
  Registration r;
  change(r);
  return r;
}

// Does for sign-ins what reg does for registrations.
Assertion assertion(const std::function<void(Assertion&)>& change) {
  Assertion a;
  change(a);
  return a;
}

// Takes a list of pairs instead of a map so that a case can repeat a key, as the duplicate key
// case does. Keys and values must already be CBOR.
std::string attestationObject(std::vector<std::pair<std::string, std::string>> entries) {
  return cborMap(entries);
}

// One fault per case, everything else valid. Malformed input must come out of parsing as such;
// the rest must be refused by verification.
TEST(Ceremonies, TamperedRegistrations) {
  auto rp = exampleParty();
  // A fault can enter at three places. The input shapes what the authenticator produces, the
  // output hook edits the response once it is built, and the context hook edits the user or the
  // session that the response is checked against.
  struct Case {
    const char* name;
    std::int64_t alg;
    Registration input;
    RegisterRun run;
    Outcome expect;
  };
  // Well-formed CBOR with coordinates of the right length, so the case tests the algorithm: it
  // must end as refused, not malformed.
  std::string unsupportedKey = cborMap({{cborInt(1), cborInt(2)},
                                        {cborInt(3), cborInt(-47)},  // ES256K
                                        {cborInt(-1), cborInt(8)},
                                        {cborInt(-2), cborBytes(std::string(32, '\x01'))},
                                        {cborInt(-3), cborBytes(std::string(32, '\x02'))}});
  std::string extensions = cborMap({{cborText("credProtect"), cborInt(1)}});
  // Flag values in these cases combine UP 0x01, BE 0x08, BS 0x10, AT 0x40 and ED 0x80. So 0x40
  // lacks user presence, 0x01 announces no credential data, and 0x41 | 0x10 = 0x51 claims a backup
  // of a key that is not eligible for one. The crossOrigin cases show that the member itself is
  // accepted and that its value true is what is refused. Origins are compared exactly, so a
  // capital letter is enough to fail.
  std::vector<Case> cases = {
      {"untouched", -7, {}, {}, Outcome::Ok},
      {"second listed origin",
       -7,
       reg([](Registration& r) { r.origin = "https://login.example.org"; }),
       {},
       Outcome::Ok},
      {"wrong origin",
       -7,
       reg([](Registration& r) { r.origin = "https://evil.example"; }),
       {},
       Outcome::Refused},
      {"origin differing in case",
       -7,
       reg([](Registration& r) { r.origin = "https://Example.org"; }),
       {},
       Outcome::Refused},
      {"wrong challenge",
       -7,
       reg([](Registration& r) { r.challenge = b64url(randomBytes(32)); }),
       {},
       Outcome::Refused},
      {"wrong type",
       -7,
       reg([](Registration& r) { r.type = "webauthn.get"; }),
       {},
       Outcome::Refused},
      {"wrong rpIdHash",
       -7,
       reg([](Registration& r) { r.rpId = "example.com"; }),
       {},
       Outcome::Refused},
      {"UP clear", -7, reg([](Registration& r) { r.flags = 0x40; }), {}, Outcome::Refused},
      {"BS without BE",
       -7,
       reg([](Registration& r) { r.flags = 0x41 | 0x10; }),
       {},
       Outcome::Refused},
      {"AT clear", -7, reg([](Registration& r) { r.flags = 0x01; }), {}, Outcome::Refused},
      {"crossOrigin true",
       -7,
       reg([](Registration& r) { r.extraClientData = ",\"crossOrigin\":true"; }),
       {},
       Outcome::Refused},
      {"crossOrigin false",
       -7,
       reg([](Registration& r) { r.extraClientData = ",\"crossOrigin\":false"; }),
       {},
       Outcome::Ok},
      {"topOrigin",
       -7,
       reg([](Registration& r) { r.extraClientData = ",\"topOrigin\":\"https://example.com\""; }),
       {},
       Outcome::Refused},
      {"token binding present",
       -7,
       reg([](Registration& r) {
         // The extra text starts with a comma because it is added to an existing JSON object. A
         // status of "present" claims a binding to the connection and is refused; "supported"
         // claims none and passes.
         r.extraClientData = ",\"tokenBinding\":{\"status\":\"present\",\"id\":\"AAAA\"}";
       }),
       {},
       Outcome::Refused},
      {"token binding supported",
       -7,
       reg([](Registration& r) {
         r.extraClientData = ",\"tokenBinding\":{\"status\":\"supported\"}";
       }),
       {},
       Outcome::Ok},
      {"bad self attestation signature",
       -7,
       reg([](Registration& r) {
         r.fmt = "packed";
         r.corruptSignature = true;
       }),
       {},
       Outcome::Refused},
      {"self attestation alg differs from the key",
       -7,
       reg([](Registration& r) {
         r.fmt = "packed";
         // The credential key is for -7, and self attestation must name that same algorithm in its
         // statement.
         r.statementAlg = -35;
       }),
       {},
       Outcome::Refused},
      {"bad x5c attestation signature",
       -7,
       reg([](Registration& r) {
         r.fmt = "packed-x5c";
         r.corruptSignature = true;
       }),
       {},
       Outcome::Refused},
      {"x5c statement alg of another key family",
       -7,
       reg([](Registration& r) {
         r.fmt = "packed-x5c";
         // Names an RSA algorithm although this case runs with an elliptic curve authenticator, so
         // statement and key cannot belong together.
         r.statementAlg = -257;
       }),
       {},
       Outcome::Refused},
      {"bad fido-u2f signature",
       -7,
       reg([](Registration& r) {
         r.fmt = "fido-u2f";
         r.corruptSignature = true;
       }),
       {},
       Outcome::Refused},
      {"fido-u2f with a P-384 credential",
       -35,
       reg([](Registration& r) { r.fmt = "fido-u2f"; }),
       {},
       Outcome::Refused},
      {"unsupported alg",
       -7,
       reg([&](Registration& r) { r.coseKey = unsupportedKey; }),
       {},
       Outcome::Refused},
      {"alg not offered",
       -257,
       {},
       {.context = [](wa::User&, wa::SessionData& s,
                      const SoftAuthenticator&) { s.credParams.resize(1); }},
       Outcome::Refused},
      {"unsupported fmt", -7, reg([](Registration& r) { r.fmt = "tpm"; }), {}, Outcome::Refused},
      {"none with a statement",
       -7,
       {},
       {.output =
            [](RegistrationOutput& o) {
              // Rebuilds the object around the original authenticator data, so the non-empty
              // statement is the sole difference. The CBOR stays valid, hence refused and not
              // malformed.
              o.attestationObject = attestationObject(
                  {{cborText("fmt"), cborText("none")},
                   {cborText("attStmt"), cborMap({{cborText("sig"), cborBytes("x")}})},
                   {cborText("authData"), cborBytes(o.authData)}});
            }},
       Outcome::Refused},
      {"credential id differs from rawId",
       -7,
       {},
       {.output = [](RegistrationOutput& o) { o.id = randomBytes(32); }},
       Outcome::Refused},
      {"state of another user",
       -7,
       {},
       {.context = [](wa::User&, wa::SessionData& s,
                      const SoftAuthenticator&) { s.userId = "user-2"; }},
       Outcome::Refused},
      {"state for another relying party id",
       -7,
       {},
       {.context = [](wa::User&, wa::SessionData& s,
                      const SoftAuthenticator&) { s.rpId = "example.com"; }},
       Outcome::Refused},
      {"credential already registered",
       -7,
       {},
       {.context =
            [](wa::User& u, wa::SessionData&, const SoftAuthenticator& a) {
              // Gives the user a credential with the id about to be registered. The id alone is
              // enough for the clash; the other fields stay at their defaults.
              wa::Credential c;
              c.id = a.credentialId();
              u.credentials.push_back(c);
            }},
       Outcome::Refused},
      {"extensions after the key",
       -7,
       reg([&](Registration& r) {
         // Gives 0xC1. The ED flag and the bytes after the key must agree: both present passes
         // here, while either one without the other is malformed in the two cases that follow.
         r.flags = 0x41 | 0x80;
         r.afterKey = extensions;
       }),
       {},
       Outcome::Ok},
      {"ED flag without extensions",
       -7,
       reg([](Registration& r) { r.flags = 0x41 | 0x80; }),
       {},
       Outcome::Malformed},
      {"extensions without the ED flag",
       -7,
       reg([&](Registration& r) { r.afterKey = extensions; }),
       {},
       Outcome::Malformed},
      {"trailing authenticator data byte",
       -7,
       reg([](Registration& r) { r.afterKey = std::string(1, '\0'); }),
       {},
       Outcome::Malformed},
      {"trailing CBOR bytes",
       -7,
       {},
       {.output = [](RegistrationOutput& o) { o.attestationObject += '\x00'; }},
       Outcome::Malformed},
      {"duplicate CBOR map key",
       -7,
       {},
       {.output =
            [](RegistrationOutput& o) {
              // Both fmt entries hold the same value, so the repetition itself is the fault and
              // not a conflict between them.
              o.attestationObject =
                  attestationObject({{cborText("fmt"), cborText("none")},
                                     {cborText("attStmt"), cborMap({})},
                                     {cborText("fmt"), cborText("none")},
                                     {cborText("authData"), cborBytes(o.authData)}});
            }},
       Outcome::Malformed},
      {"truncated attestation object",
       -7,
       {},
       {.output =
            [](RegistrationOutput& o) {
              // Cuts into the last item, so its declared length runs past the end of the input.
              o.attestationObject.resize(o.attestationObject.size() - 5);
            }},
       Outcome::Malformed},
      {"clientDataJSON not JSON",
       -7,
       {},
       {.output = [](RegistrationOutput& o) { o.clientDataJSON = "{\"type\":"; }},
       Outcome::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new authenticator for each case, with the algorithm the case asks for; the relying party
    // is shared.
    SoftAuthenticator auth(c.alg);
    auto result = registerCredential(rp, ann(), auth, c.input, c.run);
    // Uses EXPECT so that the remaining cases still run, and adds the error text because a refusal
    // for an unintended reason is otherwise hard to spot.
    EXPECT_EQ(name(classify(result)), name(c.expect))
        << (result ? std::string("accepted") : result.error().text());
  }
}

TEST(Ceremonies, TamperedSignIns) {
  auto rp = exampleParty();
  struct Case {
    const char* name;
    Assertion input;
    LoginRun run;
    Outcome expect;
    // Comes last with a default, so that a case can leave it out. It decides whether the
    // credential is registered with the BE flag.
    bool registeredBackupEligible = false;
  };
  // The user handle may be missing here, because the session already names the user, but a handle
  // that is sent must match. BE has to equal its value at registration in both directions.
  // Authenticator data has at least 32 + 1 + 4 = 37 bytes for the hash, flags and counter, so 36
  // is too short to parse.
  std::vector<Case> cases = {
      {"untouched", {}, {}, Outcome::Ok},
      {"no user handle", assertion([](Assertion& a) { a.userHandle = ""; }), {}, Outcome::Ok},
      {"wrong origin",
       assertion([](Assertion& a) { a.origin = "https://evil.example"; }),
       {},
       Outcome::Refused},
      {"wrong challenge",
       assertion([](Assertion& a) { a.challenge = b64url(randomBytes(32)); }),
       {},
       Outcome::Refused},
      {"wrong type",
       assertion([](Assertion& a) { a.type = "webauthn.create"; }),
       {},
       Outcome::Refused},
      {"wrong rpIdHash",
       assertion([](Assertion& a) { a.rpId = "example.com"; }),
       {},
       Outcome::Refused},
      {"UP clear", assertion([](Assertion& a) { a.flags = 0x04; }), {}, Outcome::Refused},
      {"bad signature",
       assertion([](Assertion& a) { a.corruptSignature = true; }),
       {},
       Outcome::Refused},
      {"crossOrigin true",
       assertion([](Assertion& a) { a.extraClientData = ",\"crossOrigin\":true"; }),
       {},
       Outcome::Refused},
      {"other user's handle",
       assertion([](Assertion& a) { a.userHandle = "user-2"; }),
       {},
       Outcome::Refused},
      {"state of another user",
       {},
       {.context = [](wa::User&, wa::SessionData& s,
                      const SoftAuthenticator&) { s.userId = "user-2"; }},
       Outcome::Refused},
      {"credential not in the allowed list",
       {},
       {.context = [](wa::User&, wa::SessionData& s,
                      const SoftAuthenticator&) { s.allowedCredentials = {"other"}; }},
       Outcome::Refused},
      {"unknown credential",
       {},
       {.context =
            [](wa::User& u, wa::SessionData& s, const SoftAuthenticator&) {
              // Empties the allowed list and renames the stored credential, so that the id the
              // authenticator answers with matches nothing the user holds.
              s.allowedCredentials.clear();
              u.credentials[0].id = "other";
            }},
       Outcome::Refused},
      {"BE set, registered without",
       assertion([](Assertion& a) { a.flags = 0x01 | 0x08; }),
       {},
       Outcome::Refused},
      {"BE clear, registered with", {}, {}, Outcome::Refused, true},
      {"BE kept", assertion([](Assertion& a) { a.flags = 0x01 | 0x08; }), {}, Outcome::Ok, true},
      {"BS without BE",
       assertion([](Assertion& a) { a.flags = 0x01 | 0x10; }),
       {},
       Outcome::Refused},
      {"counter regression",
       assertion([](Assertion& a) { a.signCount = 3; }),
       {},
       Outcome::CloneWarning},
      {"counter standing still",
       assertion([](Assertion& a) { a.signCount = 5; }),
       {},
       Outcome::CloneWarning},
      {"truncated authenticator data",
       {},
       {.output = [](AssertionOutput& o) { o.authenticatorData.resize(36); }},
       Outcome::Malformed},
      {"trailing authenticator data byte",
       {},
       {.output = [](AssertionOutput& o) { o.authenticatorData += '\x00'; }},
       Outcome::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator auth(-7);
    Registration r;
    // Sets the stored count for the counter cases: an assertion with 3 is lower and one with 5 is
    // equal, and both give a warning, since the count has to grow.
    r.signCount = 5;
    if (c.registeredBackupEligible) r.flags |= 0x08;
    auto cred = registerCredential(rp, ann(), auth, r);
    ASSERT_TRUE(cred) << cred.error().text();
    wa::User user = ann();
    user.credentials = {*cred};
    auto result = login(rp, user, auth, c.input, c.run);
    EXPECT_EQ(name(classify(result)), name(c.expect))
        << (result ? std::string("accepted") : result.error().text());
    // A clone warning is not an error: the login returns a credential, and the caller decides what
    // to do with the flag. For the regression case the count must remain 5 and not drop to 3, or a
    // later low count would look valid.
    if (c.expect == Outcome::CloneWarning && result) {
      EXPECT_EQ(result->signCount, 5u);  // the stored count stays
    }
  }
}

// Without a user in the ceremony, the user handle is what names the account: it must be there
// and be the account's, and everything else is checked as for a sign-in by e-mail.
TEST(Ceremonies, DiscoverableSignIns) {
  auto rp = exampleParty();
  struct Case {
    const char* name;
    Assertion input;
    LoginRun run;
    Outcome expect;
  };
  // Contrast with the sign-in cases above, where a missing handle passes. A session that names
  // user-1 is refused even though that is the right account, because state begun for a user must
  // not finish a login begun without one.
  std::vector<Case> cases = {
      {"untouched", {}, {}, Outcome::Ok},
      {"no user handle", assertion([](Assertion& a) { a.userHandle = ""; }), {}, Outcome::Refused},
      {"another user's handle",
       assertion([](Assertion& a) { a.userHandle = "user-2"; }),
       {},
       Outcome::Refused},
      {"credential of another user",
       {},
       {.context = [](wa::User& u, wa::SessionData&,
                      const SoftAuthenticator&) { u.credentials[0].id = "other"; }},
       Outcome::Refused},
      {"state begun for a user",
       {},
       {.context = [](wa::User&, wa::SessionData& s,
                      const SoftAuthenticator&) { s.userId = "user-1"; }},
       Outcome::Refused},
      {"wrong challenge",
       assertion([](Assertion& a) { a.challenge = b64url(randomBytes(32)); }),
       {},
       Outcome::Refused},
      {"bad signature",
       assertion([](Assertion& a) { a.corruptSignature = true; }),
       {},
       Outcome::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator auth(-7);
    // Registration is the same as for a sign-in by user; the ceremonies differ just in how the
    // login is begun and finished.
    auto cred = registerCredential(rp, ann(), auth, {});
    ASSERT_TRUE(cred) << cred.error().text();
    wa::User user = ann();
    user.credentials = {*cred};
    auto result = discoverableLogin(rp, user, auth, c.input, c.run);
    EXPECT_EQ(name(classify(result)), name(c.expect))
        << (result ? std::string("accepted") : result.error().text());
  }
}

TEST(Ceremonies, CounterRules) {
  auto rp = exampleParty();
  SoftAuthenticator auth(-8);
  auto cred = registerCredential(rp, ann(), auth, {});
  ASSERT_TRUE(cred);
  wa::User user = ann();
  user.credentials = {*cred};
  // Authenticators without a counter send zero every time: no warning.
  for (int k = 0; k < 2; ++k) {
    // Zero against a stored zero counts as having no counter, although it does not grow. The
    // returned credential is not stored, as the count would be zero either way.
    auto zero = login(rp, user, auth, assertion([](Assertion& a) { a.signCount = 0; }));
    ASSERT_TRUE(zero) << zero.error().text();
    EXPECT_FALSE(zero->cloneWarning);
    EXPECT_EQ(zero->signCount, 0u);
  }
  auto up = login(rp, user, auth, assertion([](Assertion& a) { a.signCount = 10; }));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->signCount, 10u);
  // Needed for the next step: without storing the 10, the following zero would be compared with
  // zero and give no warning.
  user.credentials = {*up};
  // A zero is exempt just while the stored count is zero as well. After 10 it is a regression, so
  // the warning is raised and the stored 10 is kept.
  auto back = login(rp, user, auth, assertion([](Assertion& a) { a.signCount = 0; }));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->cloneWarning);
  EXPECT_EQ(back->signCount, 10u);
}

}  // namespace
