// The JSON a browser posts for both ceremonies, and the stored ceremony state: parsing must
// refuse or accept, and verification of whatever parses must refuse or accept, never crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/webauthn/client_data.hpp"
#include "lib/webauthn/relying_party.hpp"
#include "lib/webauthn/response.hpp"
#include "lib/webauthn/session.hpp"

namespace {

namespace wa = lib::webauthn;

const wa::RelyingParty& party() {
  static const wa::RelyingParty rp =
      *wa::RelyingParty::create({"example.org", "Example", {"https://example.org"}});
  return rp;
}

wa::SessionData session() {
  wa::SessionData s;
  s.challenge = "Y2hhbGxlbmdl";
  s.rpId = "example.org";
  s.userId = "user";
  for (auto alg : wa::cose::kAlgorithms)
    s.credParams.push_back({"public-key", alg});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)wa::parseClientData(input);
  if (auto s = wa::SessionData::fromJSON(input)) (void)wa::SessionData::fromJSON(s->toJSON());

  wa::User user{"user", "u", "U", {}};
  if (auto reg = wa::parseCredentialCreationResponse(input)) {
    if (auto cred = party().finishRegistration(user, session(), *reg)) {
      user.credentials.push_back(*cred);
    }
  }
  if (auto login = wa::parseCredentialRequestResponse(input)) {
    wa::Credential stored;
    stored.id = login->id;
    // A real key, so a parsed assertion reaches the signature check.
    stored.publicKey = std::string(
        "\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20"
        "\x6b\x17\xd1\xf2\xe1\x2c\x42\x47\xf8\xbc\xe6\xe5\x63\xa4\x40\xf2"
        "\x77\x03\x7d\x81\x2d\xeb\x33\xa0\xf4\xa1\x39\x45\xd8\x98\xc2\x96"
        "\x22\x58\x20"
        "\x4f\xe3\x42\xe2\xfe\x1a\x7f\x9b\x8e\xe7\xeb\x4a\x7c\x0f\x9e\x16"
        "\x2b\xce\x33\x57\x6b\x31\x5e\xce\xcb\xb6\x40\x68\x37\xbf\x51\xf5",
        77);
    user.credentials = {stored};
    wa::SessionData s = session();
    s.allowedCredentials = {login->id};
    (void)party().finishLogin(user, s, *login);
  }
  return 0;
}
