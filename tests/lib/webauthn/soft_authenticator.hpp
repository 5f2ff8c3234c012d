#pragma once

// A software authenticator and browser for tests: OpenSSL keys for the COSE algorithms, a small
// CBOR writer, self-made attestation certificates, and responses in the JSON form browsers post.
// Every knob exists so a test can produce one specific fault with everything else valid.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webauthn_test {

// ----- CBOR writing (shortest-form heads) -----
std::string cborHead(int major, std::uint64_t n);
std::string cborInt(std::int64_t v);
std::string cborBytes(std::string_view b);
std::string cborText(std::string_view t);
// Keys and values already encoded, written in the order given.
std::string cborMap(const std::vector<std::pair<std::string, std::string>>& entries);
std::string cborArray(const std::vector<std::string>& items);

std::string b64url(std::string_view bytes);
std::string fromHex(std::string_view hex);
std::string randomBytes(std::size_t n);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

class Key {
 public:
  // alg: -7, -35, -36, -257, -258, -259, -37, -38, -39 or -8.
  static Key generate(std::int64_t alg);
  std::int64_t alg() const { return alg_; }
  std::string cose() const;  // the COSE_Key bytes
  std::string sign(std::string_view data) const;
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  std::int64_t alg_ = 0;
  Pkey pkey_;
};

struct CertificateFields {
  std::string c = "AA", o = "Test Vendor", ou = "Authenticator Attestation",
              cn = "Test Authenticator";
  int version = 3;
  bool basicConstraints = true;
  bool ca = false;
  std::optional<std::string> aaguid;  // id-fido-gen-ce-aaguid when set
  bool aaguidCritical = false;
};

// A self-made CA (P-256) that issues attestation certificates.
class AttestationCa {
 public:
  AttestationCa();
  // DER of a certificate for subjectKey, signed by the CA.
  std::string issue(const CertificateFields& fields, const Key& subjectKey) const;

 private:
  Key key_;
  std::shared_ptr<X509> cert_;
};

struct Registration {
  std::string rpId = "example.org";
  std::string type = "webauthn.create";
  std::string challenge;  // base64url text
  std::string origin = "https://example.org";
  std::string extraClientData;  // JSON members appended inside clientDataJSON, with a comma
  std::uint8_t flags = 0x41;    // UP | AT
  std::uint32_t signCount = 0;
  // "none", "packed" (self), "packed-x5c", "fido-u2f"; anything else goes out as that fmt with an
  // empty statement.
  std::string fmt = "none";
  std::optional<std::int64_t> statementAlg;  // packed alg override
  bool corruptSignature = false;
  std::optional<std::string> coseKey;  // replaces the credential key bytes in authData
  std::string afterKey;                // bytes placed after the key (extensions, or junk)
  CertificateFields certificate;         // packed-x5c
  std::vector<std::string> transports = {"usb"};
};

struct RegistrationOutput {
  std::string id;
  std::string clientDataJSON;
  std::string attestationObject;
  std::string authData;
  std::vector<std::string> transports;
  std::string json() const;  // the PublicKeyCredential JSON
};

struct Assertion {
  std::string rpId = "example.org";
  std::string type = "webauthn.get";
  std::string challenge;
  std::string origin = "https://example.org";
  std::string extraClientData;
  std::uint8_t flags = 0x01;               // UP
  std::optional<std::uint32_t> signCount;  // default: the authenticator's counter, advanced
  std::optional<std::string> userHandle;   // default: the handle given at creation
  bool corruptSignature = false;
};

struct AssertionOutput {
  std::string id;
  std::string clientDataJSON;
  std::string authenticatorData;
  std::string signature;
  std::optional<std::string> userHandle;
  std::string json() const;
};

std::string clientDataJSON(std::string_view type, std::string_view challenge,
                           std::string_view origin, std::string_view extra);
std::string authenticatorData(std::string_view rpId, std::uint8_t flags, std::uint32_t signCount,
                              std::string_view attested = {});

class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(std::int64_t alg, std::string userHandle = "user-1");
  RegistrationOutput makeCredential(const Registration& r);
  AssertionOutput getAssertion(const Assertion& a);

  const Key& key() const { return key_; }
  const std::string& credentialId() const { return credentialId_; }
  const std::string& aaguid() const { return aaguid_; }
  std::uint32_t counter() const { return counter_; }

 private:
  Key key_;
  std::string credentialId_;
  std::string aaguid_;
  std::string userHandle_;
  std::uint32_t counter_ = 0;
  AttestationCa ca_;
};

}  // namespace webauthn_test
