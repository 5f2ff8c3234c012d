// The ceremonies: options built with fresh random challenges, and the registration and assertion
// checks in the standard's order. No I/O; any thread.
#include "lib/webauthn/relying_party.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "lib/json/json.hpp"
#include "lib/webauthn/attestation.hpp"
#include "lib/webauthn/cose.hpp"
#include "lib/webauthn/encoding.hpp"
#include "lib/webauthn/errors.hpp"

namespace lib::webauthn {
namespace {

// Runs both halves of a passkey ceremony. A begin method returns the options for the browser
// together with a SessionData, which the caller must keep and hand to the matching finish method
// with the browser's response. The finish methods compare that response with the session, the
// configuration and the user, and return a Credential for the caller to store; both login paths
// meet in verifyAssertion. The methods are const and remember nothing between calls, so using each
// session only once is up to the caller.
constexpr std::size_t kMaxUserHandle = 64;

// Marks the text with ErrVerification, so callers can tell a failed check from a malformed
// response. The unexpected value converts to whichever Result or Status the method returns.
std::unexpected<lib::Error> refuse(std::string_view detail) {
  return lib::fail(verificationFailed(detail));
}

// The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its time does not depend on where they differ. Two empty strings are equal, which is why
// the session's challenge and user id are tested for emptiness before they are compared.
bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The challenge is kept as unpadded base64url text, the form in which the browser writes it into
// the client data, so checkClientData can compare the texts without decoding.
Result<std::string> newChallenge() {
  std::string bytes(kChallengeLength, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) !=
      1) {
    // The buffer must not be used after a failure: it could still hold its predictable initial
    // zeros.
    return lib::fail("random source failed");
  }
  return encoding::base64UrlEncode(bytes);
}

Result<std::string> optionsText(lib::json::Object publicKey) {
  auto text = lib::json::write(lib::json::Object{{"publicKey", std::move(publicKey)}});
  if (!text) return lib::failWrap("encode options", text.error());
  return *text;
}

}  // namespace

// Checks the spelling only and looks nothing up. "localhost" and "login.example.com" pass.
bool validDomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view lastLabel;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test also catches "a..b" and a trailing dot, since "example.com." ends in an empty
    // label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    lastLabel = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::all_of(lastLabel.begin(), lastLabel.end(),
                      [](char c) { return c >= '0' && c <= '9'; });
}

Result<RelyingParty> RelyingParty::create(Config config) {
  if (config.rpOrigins.empty()) return lib::fail("no relying party origins");
  for (const auto& origin : config.rpOrigins) {
    if (origin.empty()) return lib::fail("empty relying party origin");
  }
  if (!config.rpId.empty() && !validDomain(config.rpId)) {
    return lib::fail("relying party id \"" + config.rpId + "\" is not a valid domain name");
  }
  return RelyingParty(std::move(config));
}

Result<Begin> RelyingParty::beginRegistration(const User& user,
                                              const RegistrationOptions& opts) const {
  if (config_.rpId.empty()) return lib::fail("begin registration: relying party id missing");
  if (config_.rpDisplayName.empty()) {
    return lib::fail("begin registration: relying party display name missing");
  }
  if (user.id.empty() || user.id.size() > kMaxUserHandle) {
    return lib::fail("begin registration: user handle must be 1 to 64 bytes");
  }
  auto challenge = newChallenge();
  if (!challenge) return lib::failWrap("begin registration", challenge.error());

  Begin out;
  out.session.challenge = *challenge;
  out.session.rpId = config_.rpId;
  out.session.userId = user.id;
  lib::json::Array params;
  // Fills the session and the options from one list, because finishRegistration accepts only a key
  // whose algorithm stands in the session.
  for (auto alg : cose::kAlgorithms) {
    out.session.credParams.push_back({"public-key", alg});
    params.emplace_back(lib::json::Object{{"type", "public-key"}, {"alg", alg}});
  }
  lib::json::Object selection;
  if (!opts.residentKey.empty()) {
    selection["residentKey"] = opts.residentKey;
    // Level 1 browsers read only this flag: true only where a resident key is required.
    selection["requireResidentKey"] = opts.residentKey == "required";
  }
  lib::json::Object pk{
      {"challenge", *challenge},
      {"rp", lib::json::Object{{"id", config_.rpId}, {"name", config_.rpDisplayName}}},
      {"user", lib::json::Object{{"id", encoding::base64UrlEncode(user.id)},
                                 {"name", user.name},
                                 {"displayName", user.displayName}}},
      {"pubKeyCredParams", std::move(params)},
      {"timeout", kTimeoutMillis},
      {"authenticatorSelection", std::move(selection)},
  };
  // Asks an authenticator that already holds one of these credentials not to make another.
  // finishRegistration checks for repeated ids whether or not this was set.
  if (opts.excludeExisting) {
    lib::json::Array exclude;
    for (const auto& c : user.credentials) {
      lib::json::Object d{{"type", "public-key"}, {"id", encoding::base64UrlEncode(c.id)}};
      if (!c.transports.empty()) {
        d["transports"] = lib::json::Array(c.transports.begin(), c.transports.end());
      }
      exclude.emplace_back(std::move(d));
    }
    pk["excludeCredentials"] = std::move(exclude);
  }
  auto text = optionsText(std::move(pk));
  if (!text) return lib::failWrap("begin registration", text.error());
  out.options = std::move(*text);
  return out;
}

Result<Begin> RelyingParty::beginLogin(const User& user) const {
  if (config_.rpId.empty()) return lib::fail("begin login: relying party id missing");
  if (user.id.empty()) return lib::fail("begin login: user handle missing");
  // Must stay an error: an empty allowed list in the session means "any credential" to
  // verifyAssertion and belongs to the discoverable login.
  if (user.credentials.empty()) return lib::fail("begin login: user has no credentials");
  auto challenge = newChallenge();
  if (!challenge) return lib::failWrap("begin login", challenge.error());

  Begin out;
  out.session.challenge = *challenge;
  out.session.rpId = config_.rpId;
  out.session.userId = user.id;
  lib::json::Array allow;
  for (const auto& c : user.credentials) {
    // The session keeps the raw id, which is what verifyAssertion compares, while the browser gets
    // it as base64url.
    out.session.allowedCredentials.push_back(c.id);
    lib::json::Object d{{"type", "public-key"}, {"id", encoding::base64UrlEncode(c.id)}};
    if (!c.transports.empty()) {
      lib::json::Array transports(c.transports.begin(), c.transports.end());
      d["transports"] = std::move(transports);
    }
    allow.emplace_back(std::move(d));
  }
  auto text = optionsText(lib::json::Object{
      {"challenge", *challenge},
      {"timeout", kTimeoutMillis},
      {"rpId", config_.rpId},
      {"allowCredentials", std::move(allow)},
  });
  if (!text) return lib::failWrap("begin login", text.error());
  out.options = std::move(*text);
  return out;
}

// Leaves userId and allowedCredentials empty in the session. finishLogin refuses a session without
// a user and finishDiscoverableLogin refuses one that has a user, so the two kinds cannot be
// swapped.
Result<Begin> RelyingParty::beginDiscoverableLogin() const {
  if (config_.rpId.empty()) return lib::fail("begin discoverable login: relying party id missing");
  auto challenge = newChallenge();
  if (!challenge) return lib::failWrap("begin discoverable login", challenge.error());

  Begin out;
  out.session.challenge = *challenge;
  out.session.rpId = config_.rpId;
  auto text = optionsText(lib::json::Object{
      {"challenge", *challenge},
      {"timeout", kTimeoutMillis},
      {"rpId", config_.rpId},
      {"allowCredentials", lib::json::Array{}},
  });
  if (!text) return lib::failWrap("begin discoverable login", text.error());
  out.options = std::move(*text);
  return out;
}

Status RelyingParty::checkClientData(const ClientData& cd, std::string_view type,
                                     const SessionData& session) const {
  // Keeps a response made for registration from passing as a login, and the other way round.
  if (cd.type != type) return refuse("client data type is not " + std::string(type));
  if (session.challenge.empty() || !sameBytes(cd.challenge, session.challenge)) {
    return refuse("challenge does not match");
  }
  if (std::find(config_.rpOrigins.begin(), config_.rpOrigins.end(), cd.origin) ==
      config_.rpOrigins.end()) {
    // The origin is text from the client, so the message takes at most 128 bytes of it.
    return refuse("origin \"" + cd.origin.substr(0, 128) + "\" not allowed");
  }
  // No embedding in cross-origin frames is offered.
  if (cd.crossOrigin) return refuse("cross-origin ceremony not allowed");
  if (cd.topOrigin) return refuse("top origin not allowed");
  // Token binding is never negotiated on this relying party's connections, so a client claiming
  // it was used describes some other connection.
  if (cd.tokenBindingStatus == "present") return refuse("token binding not supported");
  return {};
}

Result<Credential> RelyingParty::finishRegistration(
    const User& user, const SessionData& session,
    const CredentialCreationResponse& response) const {
  // The checks sit in a lambda so that each early return passes through one place below, which
  // adds the name of the ceremony to the error.
  auto run = [&]() -> Result<Credential> {
    if (session.userId.empty() || !sameBytes(session.userId, user.id)) {
      return refuse("ceremony state belongs to another user");
    }
    if (session.rpId != config_.rpId) return refuse("ceremony state for another relying party");
    if (auto st = checkClientData(response.clientData, "webauthn.create", session); !st) {
      return lib::fail(st.error());
    }
    // Hashes the bytes as received; JSON written out again could differ in spacing or member order
    // and give another hash.
    std::string clientDataHash = encoding::sha256(response.clientData.raw);

    const AttestationObject& att = response.attestationObject;
    const AuthenticatorData& ad = att.authData;
    if (!sameBytes(ad.rpIdHash, encoding::sha256(config_.rpId))) {
      return refuse("rpIdHash does not match the relying party id");
    }
    if (!ad.has(flags::UP)) return refuse("user not present");
    if (ad.has(flags::BS) && !ad.has(flags::BE)) return refuse("backup state without eligibility");
    if (!ad.has(flags::AT) || !ad.attestedCredential) {
      return refuse("no attested credential data");
    }
    const AttestedCredentialData& acd = *ad.attestedCredential;
    // response.id travels outside the authenticator data, so it has to agree with the id recorded
    // inside, which is the one that gets stored.
    if (acd.credentialId != response.id) {
      return refuse("credential id differs from the response id");
    }
    // Errors from the key code carry neither sentinel, so their text is wrapped again as a
    // verification failure.
    auto key = cose::decodeKey(acd.publicKey);
    if (!key)
      return lib::fail(lib::wrap("credential public key", verificationFailed(key.error().text())));
    // A session from a login has no credParams, so nothing matches and it cannot be used to
    // register.
    bool offered = std::any_of(
        session.credParams.begin(), session.credParams.end(),
        [&](const CredentialParameter& p) { return p.type == "public-key" && p.alg == key->alg; });
    if (!offered)
      return refuse("credential algorithm " + std::to_string(key->alg) + " not offered");
    // Sees only this user's credentials. Whether another account already holds the same id is for
    // the caller to check.
    for (const auto& existing : user.credentials) {
      if (existing.id == acd.credentialId) return refuse("credential already registered");
    }
    auto type = verifyAttestationStatement(att, clientDataHash, *key);
    if (!type) return lib::fail(lib::wrap("attestation", verificationFailed(type.error().text())));

    Credential c;
    c.id = acd.credentialId;
    c.publicKey = acd.publicKey;
    c.attestationType = *type;
    c.attestationFormat = att.fmt;
    c.transports = response.transports;
    c.aaguid = acd.aaguid;
    c.signCount = ad.signCount;
    // User verification is recorded but not demanded, here or at login, so a caller that needs it
    // must look at the returned flags. The values are positional and must follow the field order.
    c.flags = {ad.has(flags::UP), ad.has(flags::UV), ad.has(flags::BE), ad.has(flags::BS)};
    return c;
  };
  auto result = run();
  if (!result) return lib::failWrap("finish registration", result.error());
  return result;
}

// The session must name the same user that the caller passes in; the rest is left to
// verifyAssertion.
Result<Credential> RelyingParty::finishLogin(const User& user, const SessionData& session,
                                             const CredentialAssertionResponse& response) const {
  auto run = [&]() -> Result<Credential> {
    if (session.userId.empty() || !sameBytes(session.userId, user.id)) {
      return refuse("ceremony state belongs to another user");
    }
    return verifyAssertion(user, session, response);
  };
  auto result = run();
  if (!result) return lib::failWrap("finish login", result.error());
  return result;
}

Result<Credential> RelyingParty::finishDiscoverableLogin(
    const User& user, const SessionData& session,
    const CredentialAssertionResponse& response) const {
  auto run = [&]() -> Result<Credential> {
    if (!session.userId.empty()) return refuse("ceremony state belongs to a user");
    // Without a user in the ceremony, the handle is the only thing tying the passkey to the
    // account it signs in to.
    if (!response.userHandle) return refuse("user handle missing");
    // The caller has chosen the user by now, and this confirms that the authenticator named the
    // same account.
    if (!sameBytes(*response.userHandle, user.id)) {
      return refuse("user handle does not match the user");
    }
    return verifyAssertion(user, session, response);
  };
  auto result = run();
  if (!result) return lib::failWrap("finish discoverable login", result.error());
  return result;
}

// Returns an updated copy of the stored credential. The user is not changed, so the caller has to
// save the result, or the next login compares against an old counter.
Result<Credential> RelyingParty::verifyAssertion(
    const User& user, const SessionData& session,
    const CredentialAssertionResponse& response) const {
  if (session.rpId != config_.rpId) return refuse("ceremony state for another relying party");
  // An empty list sets no limit, as in a discoverable login; the lookup in the user's own
  // credentials below still applies.
  if (!session.allowedCredentials.empty() &&
      std::find(session.allowedCredentials.begin(), session.allowedCredentials.end(),
                response.id) == session.allowedCredentials.end()) {
    return refuse("credential not among those allowed");
  }
  auto stored = std::find_if(user.credentials.begin(), user.credentials.end(),
                             [&](const Credential& c) { return c.id == response.id; });
  if (stored == user.credentials.end()) return refuse("credential not registered to the user");
  // An authenticator may leave the handle out when credentials were listed, so finishLogin gets
  // here without one. A handle that is present must match.
  if (response.userHandle && !sameBytes(*response.userHandle, user.id)) {
    return refuse("user handle does not match the user");
  }
  if (auto st = checkClientData(response.clientData, "webauthn.get", session); !st) {
    return lib::fail(st.error());
  }
  const AuthenticatorData& ad = response.authenticatorData;
  if (!sameBytes(ad.rpIdHash, encoding::sha256(config_.rpId))) {
    return refuse("rpIdHash does not match the relying party id");
  }
  if (!ad.has(flags::UP)) return refuse("user not present");
  if (ad.has(flags::BS) && !ad.has(flags::BE)) return refuse("backup state without eligibility");
  // Backup eligibility is fixed when a credential is created, so a changed flag means this is not
  // the credential that was registered. The backup state may change and is refreshed below.
  if (ad.has(flags::BE) != stored->flags.backupEligible) {
    return refuse("backup eligibility differs from the registered credential");
  }
  auto key = cose::decodeKey(stored->publicKey);
  if (!key)
    return lib::fail(lib::wrap("stored public key", verificationFailed(key.error().text())));
  // The authenticator signs its own raw bytes followed by the client data hash, in that order: the
  // shortest authenticator data, 37 bytes, gives 37 + 32 = 69 bytes to verify.
  std::string signedData = ad.raw + encoding::sha256(response.clientData.raw);
  if (auto st = cose::verify(*key, signedData, response.signature); !st) {
    return lib::fail(lib::wrap("assertion signature", verificationFailed(st.error().text())));
  }

  Credential c = *stored;
  c.flags = {ad.has(flags::UP), ad.has(flags::UV), ad.has(flags::BE), ad.has(flags::BS)};
  // Cleared first, so that a warning from an earlier login does not stick.
  c.cloneWarning = false;
  // With 5 stored, a count of 6 is saved, while 5 or 0 sets the warning and leaves 5 in place.
  // Zero on both sides means the authenticator keeps no counter, so there is no warning. The login
  // succeeds in each case, and the caller decides what cloneWarning means for it.
  if (ad.signCount > stored->signCount || (ad.signCount == 0 && stored->signCount == 0)) {
    c.signCount = ad.signCount;
  } else {
    c.cloneWarning = true;
  }
  return c;
}

}  // namespace lib::webauthn
