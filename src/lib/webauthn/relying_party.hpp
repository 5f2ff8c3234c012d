#pragma once

// A WebAuthn relying party: begins registration and sign-in ceremonies and verifies their
// results as the Web Authentication standard's "Registering a New Credential" and "Verifying an
// Authentication Assertion" procedures describe. It knows nothing of the site using it: users and
// their credentials come in as values, and the ceremony state is handed back for the caller to
// keep.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/webauthn/response.hpp"
#include "lib/webauthn/session.hpp"

namespace lib::webauthn {

struct Config {
  std::string rpId;  // a domain name, e.g. "example.org"
  std::string rpDisplayName;
  std::vector<std::string> rpOrigins;  // compared exactly with clientDataJSON's origin
};

struct CredentialFlags {
  bool userPresent = false;
  bool userVerified = false;
  bool backupEligible = false;
  bool backupState = false;
};

// A registered credential, as the caller stores it.
struct Credential {
  std::string id;                 // credential id bytes
  std::string publicKey;          // COSE_Key bytes as the authenticator sent them
  std::string attestationType;    // "none", "self" or "basic"
  std::string attestationFormat;  // "none", "packed" or "fido-u2f"
  std::vector<std::string> transports;
  std::string aaguid;  // 16 bytes
  std::uint32_t signCount = 0;
  CredentialFlags flags;
  // Set by a sign-in whose counter did not advance: a hint that the authenticator may have been
  // cloned. It does not fail the sign-in.
  bool cloneWarning = false;
};

struct User {
  std::string id;  // user handle bytes (1..64)
  std::string name;
  std::string displayName;
  std::vector<Credential> credentials;
};

// What a registration may ask beyond the defaults.
struct RegistrationOptions {
  // The user's credentials go out as excludeCredentials, so an authenticator that holds one of
  // them declines instead of making a second.
  bool excludeExisting = false;
  std::string residentKey;  // authenticatorSelection.residentKey; empty: not asked
};

struct Begin {
  std::string options;  // {"publicKey":{...}} JSON text for the browser
  SessionData session;
};

class RelyingParty {
 public:
  // Fails for an empty origin list, an empty origin, or a non-empty rpId that is not a valid
  // domain name.
  static Result<RelyingParty> create(Config config);

  // Creation options: 32 random challenge bytes, rp, user, the ten algorithms, a 300000 ms
  // timeout and an empty authenticatorSelection, unless opts ask for more.
  Result<Begin> beginRegistration(const User& user, const RegistrationOptions& opts = {}) const;
  // Request options listing every credential of the user; fails for a user without any.
  Result<Begin> beginLogin(const User& user) const;
  // Request options for a discoverable credential: no user yet and an empty allowCredentials, so
  // the authenticator offers whichever of its passkeys for this relying party the person picks.
  Result<Begin> beginDiscoverableLogin() const;

  // Verification failures carry ErrVerification.
  Result<Credential> finishRegistration(const User& user, const SessionData& session,
                                        const CredentialCreationResponse& response) const;
  // The matched credential with the assertion's flags and the updated count (or cloneWarning).
  Result<Credential> finishLogin(const User& user, const SessionData& session,
                                 const CredentialAssertionResponse& response) const;
  // As finishLogin for a ceremony begun without a user: the caller found the user by the
  // response's user handle, which must be present and be that user's.
  Result<Credential> finishDiscoverableLogin(const User& user, const SessionData& session,
                                             const CredentialAssertionResponse& response) const;

  const Config& config() const { return config_; }

 private:
  explicit RelyingParty(Config config) : config_(std::move(config)) {}
  Status checkClientData(const ClientData& cd, std::string_view type,
                         const SessionData& session) const;
  // The assertion checks that follow once the ceremony is known to be the user's.
  Result<Credential> verifyAssertion(const User& user, const SessionData& session,
                                     const CredentialAssertionResponse& response) const;
  Config config_;
};

inline constexpr std::uint32_t kTimeoutMillis = 300000;
inline constexpr std::size_t kChallengeLength = 32;

// True for a dotted name of letters, digits and hyphens (labels of 1..63, not starting or ending
// with a hyphen, 253 in all), not all-numeric in its last label (that would be an IPv4 address).
bool validDomain(std::string_view name);

}  // namespace lib::webauthn
