/*
 * Plays the authenticator and the browser: it creates keys with OpenSSL, encodes them as COSE, and
 * signs registrations and logins that json() turns into the text a browser would post.
 * makeCredential and getAssertion both build the client data and authenticator data first and sign
 * afterwards, because the signature covers those exact bytes. The two share one key, one
 * credential id and a signature counter that each call updates. Attestation certificates come from
 * a CA created with the authenticator.
 */
#include "soft_authenticator.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace webauthn_test {
namespace {

// Failures throw, so a broken OpenSSL step stops the test at its source instead of handing a
// malformed response to the code under test.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("soft authenticator: ") + what);
}

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   EVP_sha256(), nullptr) == 1,
        "sha256");
  return out;
}

// A positive pad gives a fixed width, filled with zero bytes on the left; 0 gives the shortest
// form. Coordinates need the fixed width: a P-256 x that happens to start with a zero byte would
// otherwise come out as 31 bytes. OpenSSL allocates bn because it starts null, so it is freed
// here.
std::string bnBytes(EVP_PKEY* pkey, const char* param, int pad) {
  BIGNUM* bn = nullptr;
  check(EVP_PKEY_get_bn_param(pkey, param, &bn) == 1, "key parameter");
  int size = pad > 0 ? pad : BN_num_bytes(bn);
  std::string out(static_cast<std::size_t>(size), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
  BN_free(bn);
  return out;
}

// Bytes per coordinate; P-521 needs 66, since 521 bits round up to 66 bytes. Call it for EC
// algorithms, as any other value also gets 66.
int coordinateSize(std::int64_t alg) {
  return alg == -7 ? 32 : alg == -35 ? 48 : 66;
}

bool isEc(std::int64_t alg) {
  return alg == -7 || alg == -35 || alg == -36;
}
// Covers the PKCS #1 v1.5 algorithms from -257 down and the PSS ones from -37 to -39. The EC
// values -35 and -36 lie just outside that range, and -8 matches neither predicate, which leads to
// the Ed25519 branches.
bool isRsa(std::int64_t alg) {
  return alg <= -257 || (alg <= -37 && alg >= -39);
}

// Null for -8 is meant: Ed25519 hashes internally, and EVP_DigestSignInit must get no digest for
// it.
const EVP_MD* digestFor(std::int64_t alg) {
  switch (alg) {
    case -7:
    case -257:
    case -37:
      return EVP_sha256();
    case -35:
    case -258:
    case -38:
      return EVP_sha384();
    case -36:
    case -259:
    case -39:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// The first i2d_X509 call only measures. The second moves the pointer it is given past the written
// bytes, so it gets the copy p.
std::string derOf(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  check(len > 0, "certificate encoding");
  std::string out(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// X509_add_ext stores its own copy, at the end because of -1, so ext is freed here.
void addExtension(X509* cert, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Items are not escaped, so they must hold no quotes, backslashes or control characters.
std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ",";
    out += "\"" + items[k] + "\"";
  }
  return out + "]";
}

}  // namespace

// The major type fills the top three bits and the low five hold n itself or a code for how many
// bytes follow, high byte first. cborHead(2, 10) is the single byte 0x4a, while cborHead(2, 164)
// is 0x58 0xa4: 0x40 | 24, then the length.
std::string cborHead(int major, std::uint64_t n) {
  std::string out;
  auto m = static_cast<char>(major << 5);
  if (n < 24) {
    out += static_cast<char>(m | static_cast<char>(n));
  } else if (n <= 0xff) {
    out += static_cast<char>(m | 24);
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(m | 25);
    for (int s = 8; s >= 0; s -= 8)
      out += static_cast<char>(n >> s);
  } else if (n <= 0xffffffff) {
    out += static_cast<char>(m | 26);
    for (int s = 24; s >= 0; s -= 8)
      out += static_cast<char>(n >> s);
  } else {
    out += static_cast<char>(m | 27);
    for (int s = 56; s >= 0; s -= 8)
      out += static_cast<char>(n >> s);
  }
  return out;
}

// CBOR stores a negative v as -1 - v under major type 1, so -7 becomes 6 and the byte 0x26, and
// -257 becomes 256, written 0x39 0x01 0x00. The subtraction cannot overflow, even for the smallest
// value.
std::string cborInt(std::int64_t v) {
  return v >= 0 ? cborHead(0, static_cast<std::uint64_t>(v))
                : cborHead(1, static_cast<std::uint64_t>(-1 - v));
}
std::string cborBytes(std::string_view b) {
  return cborHead(2, b.size()) + std::string(b);
}
std::string cborText(std::string_view t) {
  return cborHead(3, t.size()) + std::string(t);
}

// The head counts pairs, not items. Duplicate keys are not filtered out.
std::string cborMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = cborHead(5, entries.size());
  for (const auto& [k, v] : entries)
    out += k + v;
  return out;
}

std::string cborArray(const std::vector<std::string>& items) {
  std::string out = cborHead(4, items.size());
  for (const auto& i : items)
    out += i;
  return out;
}

// EVP_EncodeBlock also writes a final NUL, hence the + 1, and does not count it in n. For 32 bytes
// the buffer is 45, n is 44, and dropping one "=" leaves 43 characters.
std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Takes digits in either case, as | 0x20 lowers a letter. A leftover digit at the end is ignored
// and other characters are not detected, so the input must be clean hex of even length.
std::string fromHex(std::string_view hex) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
    out += static_cast<char>(val(hex[k]) << 4 | val(hex[k + 1]));
  }
  return out;
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  check(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1,
        "random");
  return out;
}

// An alg that is neither EC nor RSA gets an Ed25519 key. The shared RSA key is independent of the
// hash and padding, which sign() picks from alg_, so credentials with different RSA algorithms can
// use it at once.
Key Key::generate(std::int64_t alg) {
  Key k;
  k.alg_ = alg;
  EVP_PKEY* raw = nullptr;
  if (isEc(alg)) {
    const char* curve = alg == -7 ? "P-256" : alg == -35 ? "P-384" : "P-521";
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  } else if (isRsa(alg)) {
    // RSA key generation is slow; one key serves every RSA credential of a test run.
    static std::mutex mu;
    static Pkey shared;
    std::lock_guard lock(mu);
    if (!shared) {
      // EVP_PKEY_Q_keygen is variadic and reads the size as size_t, so the cast is needed. A
      // failed attempt leaves shared empty and the next call tries again.
      shared = Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)),
                    PkeyFree());
    }
    k.pkey_ = shared;
    check(k.pkey_ != nullptr, "rsa keygen");
    return k;
  } else {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  check(raw != nullptr, "keygen");
  k.pkey_ = Pkey(raw, PkeyFree());
  return k;
}

// Labels follow COSE: 1 is the key type and 3 the algorithm, while negative labels depend on the
// type. For EC, -1 is the curve and -2 and -3 are x and y; for RSA, -1 and -2 are the modulus and
// exponent in their shortest form.
std::string Key::cose() const {
  if (isEc(alg_)) {
    int size = coordinateSize(alg_);
    std::int64_t crv = alg_ == -7 ? 1 : alg_ == -35 ? 2 : 3;
    return cborMap({{cborInt(1), cborInt(2)},
                    {cborInt(3), cborInt(alg_)},
                    {cborInt(-1), cborInt(crv)},
                    {cborInt(-2), cborBytes(bnBytes(pkey(), OSSL_PKEY_PARAM_EC_PUB_X, size))},
                    {cborInt(-3), cborBytes(bnBytes(pkey(), OSSL_PKEY_PARAM_EC_PUB_Y, size))}});
  }
  if (isRsa(alg_)) {
    return cborMap({{cborInt(1), cborInt(3)},
                    {cborInt(3), cborInt(alg_)},
                    {cborInt(-1), cborBytes(bnBytes(pkey(), OSSL_PKEY_PARAM_RSA_N, 0))},
                    {cborInt(-2), cborBytes(bnBytes(pkey(), OSSL_PKEY_PARAM_RSA_E, 0))}});
  }
  std::string x(32, '\0');
  std::size_t len = 32;
  check(EVP_PKEY_get_raw_public_key(pkey(), reinterpret_cast<unsigned char*>(x.data()), &len) == 1,
        "raw key");
  return cborMap({{cborInt(1), cborInt(1)},
                  {cborInt(3), cborInt(-8)},
                  {cborInt(-1), cborInt(6)},
                  {cborInt(-2), cborBytes(x)}});
}

// EC keys yield a DER signature, RSA and Ed25519 keys the raw bytes. pctx belongs to md and must
// not be freed separately.
std::string Key::sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* digest = digestFor(alg_);
  check(EVP_DigestSignInit(md.get(), &pctx, digest, nullptr, pkey()) == 1, "sign init");
  if (alg_ <= -257) {
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, "padding");
  } else if (alg_ <= -37 && alg_ >= -39) {
    // The PSS variants need the same hash for the message and the mask, and a salt as long as that
    // hash, such as 32 bytes for SHA-256.
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1,
          "pss");
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  check(EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) == 1, "sign size");
  std::string sig(len, '\0');
  check(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                       data.size()) == 1,
        "sign");
  // The size call returns an upper bound; a DER signature can be shorter, and the unused tail must
  // not be sent.
  sig.resize(len);
  return sig;
}

AttestationCa::AttestationCa() : key_(Key::generate(-7)) {
  X509* cert = X509_new();
  cert_ = std::shared_ptr<X509>(cert, X509_free);
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key_.pkey());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Test Attestation CA"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  check(X509_sign(cert, key_.pkey(), EVP_sha256()) > 0, "ca sign");
}

// Applies the requested fields, so a test can bend one detail of an otherwise well-formed
// certificate, and signs once they are all in place. The result carries subjectKey's public half
// and the CA's signature.
std::string AttestationCa::issue(const CertificateFields& fields, const Key& subjectKey) const {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), fields.version - 1);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), subjectKey.pkey());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // An empty value leaves the field out of the subject, which lets a test drop C, O, OU or CN.
  auto add = [&](const char* field, const std::string& value) {
    if (!value.empty()) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    }
  };
  add("C", fields.c);
  add("O", fields.o);
  add("OU", fields.ou);
  add("CN", fields.cn);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
  if (fields.basicConstraints) {
    addExtension(cert.get(), NID_basic_constraints, fields.ca ? "CA:TRUE" : "critical,CA:FALSE");
  }
  if (fields.aaguid) {
    // The extension value is itself an encoded OCTET STRING, hence two layers: 16 AAGUID bytes
    // become 18 in the inner encoding (0x04, 0x10, then the data), which the outer string wraps.
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> inner(
        ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
    ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(fields.aaguid->data()),
                          static_cast<int>(fields.aaguid->size()));
    unsigned char* der = nullptr;
    int derLen = i2d_ASN1_OCTET_STRING(inner.get(), &der);
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> outer(
        ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
    ASN1_OCTET_STRING_set(outer.get(), der, derLen);
    OPENSSL_free(der);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
    X509_EXTENSION* ext =
        X509_EXTENSION_create_by_OBJ(nullptr, oid, fields.aaguidCritical ? 1 : 0, outer.get());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
  }
  check(X509_sign(cert.get(), key_.pkey(), EVP_sha256()) > 0, "leaf sign");
  return derOf(cert.get());
}

// The values go in without escaping, so the caller must pass text that is valid inside a JSON
// string.
std::string clientDataJSON(std::string_view type, std::string_view challenge,
                           std::string_view origin, std::string_view extra) {
  return "{\"type\":\"" + std::string(type) + "\",\"challenge\":\"" + std::string(challenge) +
         "\",\"origin\":\"" + std::string(origin) + "\"" + std::string(extra) + "}";
}

// Writes 32 bytes of RP id hash, one of flags and four of counter, high byte first: 37 bytes
// before any attested data. The caller must keep flags and attested data consistent.
std::string authenticatorData(std::string_view rpId, std::uint8_t flags, std::uint32_t signCount,
                              std::string_view attested) {
  std::string out = sha256(rpId);
  out += static_cast<char>(flags);
  for (int s = 24; s >= 0; s -= 8)
    out += static_cast<char>(signCount >> s);
  out += attested;
  return out;
}

SoftAuthenticator::SoftAuthenticator(std::int64_t alg, std::string userHandle)
    : key_(Key::generate(alg)),
      credentialId_(randomBytes(32)),
      aaguid_(randomBytes(16)),
      userHandle_(std::move(userHandle)) {}

// The attestation signature covers the authenticator data followed by the client data hash, so
// overrides for type, origin or flags are applied before signing and the statement still verifies.
// Setting corruptSignature is what breaks it.
RegistrationOutput SoftAuthenticator::makeCredential(const Registration& r) {
  RegistrationOutput out;
  out.id = credentialId_;
  out.transports = r.transports;
  out.clientDataJSON = clientDataJSON(r.type, r.challenge, r.origin, r.extraClientData);
  std::string cose = r.coseKey.value_or(key_.cose());
  std::string attested;
  // Bit 0x40 announces attested data: 16 AAGUID bytes, a two-byte id length (32 is 0x00 0x20), the
  // id, then the key.
  if (r.flags & 0x40) {
    attested = aaguid_;
    attested += static_cast<char>(credentialId_.size() >> 8);
    attested += static_cast<char>(credentialId_.size() & 0xff);
    attested += credentialId_ + cose + r.afterKey;
  }
  std::string authData = authenticatorData(r.rpId, r.flags, r.signCount, attested);
  std::string hash = sha256(out.clientDataJSON);
  // The next assertion without its own signCount continues from here: a registration with 5 is
  // followed by 6.
  counter_ = r.signCount;
  out.authData = authData;

  auto corrupt = [&](std::string sig) {
    // Flipping one bit of the last byte keeps the length and any DER framing, so the signature
    // still parses but fails to verify.
    if (r.corruptSignature) sig.back() ^= 0x01;
    return sig;
  };
  std::vector<std::pair<std::string, std::string>> stmt;
  std::string fmt = r.fmt;
  if (r.fmt == "packed") {
    stmt = {{cborText("alg"), cborInt(r.statementAlg.value_or(key_.alg()))},
            {cborText("sig"), cborBytes(corrupt(key_.sign(authData + hash)))}};
  } else if (r.fmt == "packed-x5c") {
    // "packed-x5c" is a name for tests only; the response says "packed", and the x5c member marks
    // the certificate form. A new P-256 key signs instead of the credential key.
    fmt = "packed";
    Key attestationKey = Key::generate(-7);
    std::string cert = ca_.issue(r.certificate, attestationKey);
    stmt = {{cborText("alg"), cborInt(r.statementAlg.value_or(-7))},
            {cborText("sig"), cborBytes(corrupt(attestationKey.sign(authData + hash)))},
            {cborText("x5c"), cborArray({cborBytes(cert)})}};
  } else if (r.fmt == "fido-u2f") {
    Key attestationKey = Key::generate(-7);
    std::string cert = ca_.issue(r.certificate, attestationKey);
    // U2F signs its own layout, starting with a zero byte and ending with the uncompressed point
    // 0x04, x, y. It needs a P-256 credential key. The first byte uses the counted constructor
    // because a "\0" literal would give an empty string.
    std::string data = std::string(1, '\0') + sha256(r.rpId) + hash + credentialId_ + "\x04" +
                       bnBytes(key_.pkey(), OSSL_PKEY_PARAM_EC_PUB_X, 32) +
                       bnBytes(key_.pkey(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    stmt = {{cborText("sig"), cborBytes(corrupt(attestationKey.sign(data)))},
            {cborText("x5c"), cborArray({cborBytes(cert)})}};
  }
  out.attestationObject = cborMap({{cborText("fmt"), cborText(fmt)},
                                   {cborText("attStmt"), cborMap(stmt)},
                                   {cborText("authData"), cborBytes(authData)}});
  return out;
}

AssertionOutput SoftAuthenticator::getAssertion(const Assertion& a) {
  AssertionOutput out;
  out.id = credentialId_;
  out.clientDataJSON = clientDataJSON(a.type, a.challenge, a.origin, a.extraClientData);
  // An explicit count also becomes the stored counter, even when it is lower, so later assertions
  // continue from it.
  std::uint32_t count = a.signCount ? *a.signCount : counter_ + 1;
  counter_ = count;
  out.authenticatorData = authenticatorData(a.rpId, a.flags, count);
  out.signature = key_.sign(out.authenticatorData + sha256(out.clientDataJSON));
  if (a.corruptSignature) out.signature.back() ^= 0x01;
  std::string handle = a.userHandle.value_or(userHandle_);
  // An empty handle is sent as null, so passing "" as userHandle suppresses the default one.
  if (!handle.empty()) out.userHandle = handle;
  return out;
}

std::string RegistrationOutput::json() const {
  return "{\"id\":\"" + b64url(id) + "\",\"rawId\":\"" + b64url(id) +
         "\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":\"" + b64url(clientDataJSON) +
         "\",\"attestationObject\":\"" + b64url(attestationObject) +
         "\",\"transports\":" + jsonList(transports) +
         "},\"authenticatorAttachment\":\"cross-platform\",\"clientExtensionResults\":{}}";
}

std::string AssertionOutput::json() const {
  std::string handle = userHandle ? "\"" + b64url(*userHandle) + "\"" : "null";
  return "{\"id\":\"" + b64url(id) + "\",\"rawId\":\"" + b64url(id) +
         "\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":\"" + b64url(clientDataJSON) +
         "\",\"authenticatorData\":\"" + b64url(authenticatorData) + "\",\"signature\":\"" +
         b64url(signature) + "\",\"userHandle\":" + handle +
         "},\"authenticatorAttachment\":\"platform\",\"clientExtensionResults\":{}}";
}

}  // namespace webauthn_test
