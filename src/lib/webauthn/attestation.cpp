// Parsing the attestation object and verifying its "packed" and "fido-u2f" statements with
// OpenSSL, the packed certificate's required fields included. Pure; any thread.
#include "lib/webauthn/attestation.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <vector>

#include "lib/webauthn/signature.hpp"

namespace lib::webauthn {
namespace {

// Splits an attestation object into its parts, then checks its statement against the bytes that
// were signed. parseAttestationObject decodes the CBOR, insists on the type of each member and
// hands authData to parseAuthenticatorData. verifyAttestationStatement picks a verifier by fmt,
// after making sure of the attested credential that the verifiers dereference without testing.
// Both verifiers refuse unknown statement members, rebuild the signed message and check its
// signature; the packed one also holds the first certificate to its field rules. The deleters here
// tie OpenSSL objects to unique_ptr, so early returns free them.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct Asn1ObjectFree {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
struct OctetStringFree {
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
};
struct BasicConstraintsFree {
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// id-fido-gen-ce-aaguid
constexpr const char* kAaguidOid = "1.3.6.1.4.1.45724.1.1.4";

// Drops what OpenSSL left in the thread's error queue, so a later call on this thread does not
// find a stale entry; the text alone describes the failure.
lib::Error sslError(std::string text) {
  ERR_clear_error();
  return lib::Error(std::move(text));
}

Result<Cert> parseCertificate(const cbor::Value& v) {
  if (v.type != cbor::Type::Bytes || v.bytes.empty()) {
    return lib::fail("x5c entry is not a byte string");
  }
  // d2i_X509 moves p past what it parsed, so p == end proves the entry holds one certificate and
  // nothing after it. A certificate followed by one stray byte parses but is still refused.
  const auto* p = reinterpret_cast<const unsigned char*>(v.bytes.data());
  const auto* end = p + v.bytes.size();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(v.bytes.size())));
  if (!cert || p != end) return lib::fail(sslError("x5c entry is not one DER certificate"));
  return cert;
}

// Keeps the array's order, so the first element is the one the verifiers use. One bad entry fails
// the whole list, and an accepted list is never empty, which is what makes front() valid in the
// callers.
Result<std::vector<Cert>> parseX5c(const cbor::Value& x5c) {
  if (x5c.type != cbor::Type::Array || x5c.items.empty()) {
    return lib::fail("x5c is not a non-empty array");
  }
  std::vector<Cert> certs;
  for (const auto& item : x5c.items) {
    auto cert = parseCertificate(item);
    if (!cert) return lib::fail(cert.error());
    certs.push_back(std::move(*cert));
  }
  return certs;
}

// The one value of a subject attribute as UTF-8; nothing when absent, an error when repeated.
Result<std::optional<std::string>> subjectField(X509* cert, int nid, const char* label) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Searching from -1 starts at the first entry; searching again from idx looks only after it, so
  // a second hit means the attribute is repeated.
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return std::optional<std::string>();
  if (X509_NAME_get_index_by_NID(name, nid, idx) >= 0) {
    return lib::fail(std::string("certificate subject repeats ") + label);
  }
  // The name, entry and data still belong to the certificate and are not freed here. Only the
  // UTF-8 buffer is newly allocated, and it is copied by length before being released.
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0)
    return lib::fail(sslError(std::string("certificate subject ") + label + " unreadable"));
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return std::optional<std::string>(std::move(out));
}

// The certificate requirements for packed attestation statements.
Status checkPackedCertificate(X509* cert, std::string_view aaguid) {
  // The encoded version counts from zero, so 2 is version 3.
  if (X509_get_version(cert) != 2) return lib::fail("attestation certificate is not version 3");

  auto c = subjectField(cert, NID_countryName, "C");
  auto o = subjectField(cert, NID_organizationName, "O");
  auto ou = subjectField(cert, NID_organizationalUnitName, "OU");
  auto cn = subjectField(cert, NID_commonName, "CN");
  // Errors go first: past this loop each result holds an optional, and an empty optional means the
  // attribute is absent.
  for (const auto* f : {&c, &o, &ou, &cn}) {
    if (!*f) return lib::fail(f->error());
  }
  if (!*c || c->value().size() != 2) {
    return lib::fail("attestation certificate subject C must be a two-letter country code");
  }
  if (!*o || o->value().empty()) return lib::fail("attestation certificate subject lacks O");
  if (!*ou || **ou != "Authenticator Attestation") {
    return lib::fail("attestation certificate subject OU must be \"Authenticator Attestation\"");
  }
  if (!*cn || cn->value().empty()) return lib::fail("attestation certificate subject lacks CN");

  // When no extension is returned, crit tells why: -1 means it is absent, other values that it is
  // repeated or could not be decoded.
  int crit = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> bc(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr)));
  if (!bc) {
    ERR_clear_error();
    return lib::fail(crit == -1 ? "attestation certificate lacks basic constraints"
                                : "attestation certificate has invalid basic constraints");
  }
  if (bc->ca) return lib::fail("attestation certificate is a CA certificate");

  // The 1 accepts only the dotted numeric form. The extension is optional: a certificate without
  // it passes, and one with it must carry it once, not critical and equal to the authenticator
  // data's aaguid.
  std::unique_ptr<ASN1_OBJECT, Asn1ObjectFree> oid(OBJ_txt2obj(kAaguidOid, 1));
  if (!oid) return lib::fail(sslError("AAGUID extension OID unavailable"));
  int idx = X509_get_ext_by_OBJ(cert, oid.get(), -1);
  if (idx >= 0) {
    if (X509_get_ext_by_OBJ(cert, oid.get(), idx) >= 0) {
      return lib::fail("attestation certificate repeats the AAGUID extension");
    }
    X509_EXTENSION* ext = X509_get_ext(cert, idx);
    if (X509_EXTENSION_get_critical(ext) != 0) {
      return lib::fail("attestation certificate AAGUID extension is marked critical");
    }
    ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    // The extension's value is itself a DER octet string around the 16 bytes, 18 bytes in all: tag
    // 04, length 10 in hex, then the AAGUID. Hence the second decode, with p == end ruling out
    // bytes after it.
    const unsigned char* p = ASN1_STRING_get0_data(value);
    long len = ASN1_STRING_length(value);
    const unsigned char* end = p + len;
    std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> inner(
        d2i_ASN1_OCTET_STRING(nullptr, &p, len));
    if (!inner || p != end || ASN1_STRING_length(inner.get()) != 16) {
      return lib::fail(sslError("attestation certificate AAGUID extension malformed"));
    }
    std::string_view certAaguid(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner.get())),
                                16);
    if (certAaguid != aaguid) {
      return lib::fail("attestation certificate AAGUID does not match authenticator data");
    }
  }
  return {};
}

// Statement members must be exactly those of the format (some optional).
Status onlyKeys(const cbor::Value& stmt, std::initializer_list<std::string_view> allowed) {
  // An integer key matches no name and is refused as well. Absent members are not noticed here;
  // the callers find them with their own lookups.
  for (const auto& [key, unused] : stmt.entries) {
    bool ok = false;
    for (auto a : allowed)
      ok = ok || key.isText(a);
    if (!ok) return lib::fail("attestation statement has an unexpected member");
  }
  return {};
}

// The presence of x5c chooses the proof: with it, the first certificate's key must have signed and
// the result is "basic"; without it, the credential key signed for itself and the result is
// "self". An x5c that fails never falls back to the self branch.
Result<std::string> verifyPacked(const AttestationObject& obj, std::string_view clientDataHash,
                                 const cose::Key& credentialKey) {
  const cbor::Value& stmt = obj.attStmt;
  if (auto st = onlyKeys(stmt, {"alg", "sig", "x5c"}); !st) return lib::fail(st.error());
  const cbor::Value* alg = stmt.find("alg");
  const cbor::Value* sig = stmt.find("sig");
  const cbor::Value* x5c = stmt.find("x5c");
  if (!alg || !alg->integer()) return lib::fail("packed statement lacks an integer alg");
  if (!sig || sig->type != cbor::Type::Bytes) return lib::fail("packed statement lacks sig");
  std::int64_t algorithm = *alg->integer();
  if (!cose::isSupported(algorithm)) {
    return lib::fail("packed statement algorithm " + std::to_string(algorithm) + " not supported");
  }
  // The order matters: the raw authenticator data as received, then the hash. Text rebuilt from
  // parsed fields could differ from the bytes that were signed.
  std::string signedData = obj.authData.raw + std::string(clientDataHash);

  if (x5c) {
    auto certs = parseX5c(*x5c);
    if (!certs) return lib::fail(certs.error());
    X509* leaf = certs->front().get();
    EVP_PKEY* pkey = X509_get0_pubkey(leaf);
    if (!pkey) return lib::fail(sslError("attestation certificate key unreadable"));
    if (auto st = detail::verifySignature(pkey, algorithm, signedData, sig->bytes); !st) {
      return lib::failWrap("packed attestation signature", st.error());
    }
    if (auto st = checkPackedCertificate(leaf, obj.authData.attestedCredential->aaguid); !st) {
      return lib::fail(st.error());
    }
    return std::string("basic");
  }

  // Without a certificate the credential key checks the signature, so the statement's alg has to
  // agree with that key's.
  if (algorithm != credentialKey.alg) {
    return lib::fail("self attestation algorithm does not match the credential key");
  }
  if (auto st = cose::verify(credentialKey, signedData, sig->bytes); !st) {
    return lib::failWrap("self attestation signature", st.error());
  }
  return std::string("self");
}

// The statement has no alg member, so ES256 is fixed, and both the certificate's key and the
// credential key must be on P-256 before the signature is checked.
Result<std::string> verifyFidoU2f(const AttestationObject& obj, std::string_view clientDataHash,
                                  const cose::Key& credentialKey) {
  const cbor::Value& stmt = obj.attStmt;
  if (auto st = onlyKeys(stmt, {"sig", "x5c"}); !st) return lib::fail(st.error());
  const cbor::Value* sig = stmt.find("sig");
  const cbor::Value* x5c = stmt.find("x5c");
  if (!sig || sig->type != cbor::Type::Bytes) return lib::fail("fido-u2f statement lacks sig");
  if (!x5c) return lib::fail("fido-u2f statement lacks x5c");
  auto certs = parseX5c(*x5c);
  if (!certs) return lib::fail(certs.error());
  if (certs->size() != 1) return lib::fail("fido-u2f x5c must hold exactly one certificate");
  EVP_PKEY* pkey = X509_get0_pubkey(certs->front().get());
  char group[64] = {0};
  std::size_t groupLen = 0;
  // The tests run left to right, so a null key is not queried. prime256v1 is OpenSSL's name for
  // P-256.
  if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(pkey, group, sizeof group, &groupLen) != 1 ||
      std::string_view(group, groupLen) != "prime256v1") {
    ERR_clear_error();
    return lib::fail("fido-u2f attestation certificate key is not EC P-256");
  }
  if (credentialKey.kty != cose::kKtyEc2 || credentialKey.crv != cose::kCrvP256) {
    return lib::fail("fido-u2f credential key is not EC2 P-256");
  }
  const auto& acd = *obj.authData.attestedCredential;
  // The signed message differs from packed: a zero byte, rpIdHash, the client data hash, the
  // credential id, then the public key as an uncompressed point, 04 followed by x and y. With a
  // 32-byte hash, a 64-byte id and 32-byte coordinates that is 1 + 32 + 32 + 64 + 65 = 194 bytes.
  std::string verificationData;
  verificationData += '\x00';
  verificationData += obj.authData.rpIdHash;
  verificationData += clientDataHash;
  verificationData += acd.credentialId;
  verificationData += '\x04';
  verificationData += credentialKey.x;
  verificationData += credentialKey.y;
  if (auto st = detail::verifySignature(pkey, cose::ES256, verificationData, sig->bytes); !st) {
    return lib::failWrap("fido-u2f attestation signature", st.error());
  }
  return std::string("basic");
}

}  // namespace

Result<AttestationObject> parseAttestationObject(std::string_view raw) {
  auto root = cbor::decode(raw);
  if (!root) return lib::failWrap("attestation object", root.error());
  if (root->type != cbor::Type::Map) return lib::fail("attestation object is not a map");
  const cbor::Value* fmt = root->find("fmt");
  const cbor::Value* stmt = root->find("attStmt");
  const cbor::Value* authData = root->find("authData");
  // Members other than these three are ignored. A Text value keeps its characters in bytes, which
  // is why fmt is read from there below.
  if (!fmt || fmt->type != cbor::Type::Text) return lib::fail("attestation object lacks fmt");
  if (!stmt || stmt->type != cbor::Type::Map) return lib::fail("attestation object lacks attStmt");
  if (!authData || authData->type != cbor::Type::Bytes) {
    return lib::fail("attestation object lacks authData");
  }
  auto ad = parseAuthenticatorData(authData->bytes);
  if (!ad) return lib::fail(ad.error());
  AttestationObject obj;
  obj.raw.assign(raw);
  obj.fmt = fmt->bytes;
  obj.attStmt = *stmt;
  obj.authData = std::move(*ad);
  return obj;
}

Result<std::string> verifyAttestationStatement(const AttestationObject& obj,
                                               std::string_view clientDataHash,
                                               const cose::Key& credentialKey) {
  if (!obj.authData.attestedCredential) return lib::fail("no attested credential data");
  if (obj.fmt == "none") {
    if (!obj.attStmt.entries.empty()) return lib::fail("\"none\" attestation with a statement");
    return std::string("none");
  }
  if (obj.fmt == "packed") return verifyPacked(obj, clientDataHash, credentialKey);
  if (obj.fmt == "fido-u2f") return verifyFidoU2f(obj, clientDataHash, credentialKey);
  // The name comes from the input, so at most 32 bytes of it go into the message.
  return lib::fail("unsupported attestation format \"" + obj.fmt.substr(0, 32) + "\"");
}

}  // namespace lib::webauthn
