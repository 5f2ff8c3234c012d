// COSE keys to OpenSSL keys (EC2, OKP and RSA, each checked against its algorithm) and the
// signature checks with them. Pure; any thread.
#include "lib/webauthn/cose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>

#include "lib/webauthn/signature.hpp"

namespace lib::webauthn {
namespace {

// Turns a credential public key from its CBOR map into a Key of plain numbers and byte strings,
// then into an OpenSSL key that checks signatures. decodeKey hands the parsed map to keyFromCbor,
// which makes kty, alg and crv agree and then calls detail::buildKey just to prove that the key
// can be built. That built key is dropped, and verify builds another from the Key before calling
// detail::verifySignature. The small lookup functions answer unknown values with a default, so
// callers must rule those values out first. The deleters below release the OpenSSL objects on
// every early return.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Keeps OpenSSL's per-thread error queue from growing with every refused input.
lib::Error sslError(std::string_view what) {
  // The queued OpenSSL reasons are discarded here, so the text passed in is all the caller learns.
  ERR_clear_error();
  return lib::Error(std::string(what));
}

// The pointer comes without a length and the text need not end in a zero byte, so callers pass the
// size next to it.
const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Bytes in one coordinate, the field size rounded up: P-521 needs 66, as 65 bytes hold only 520
// bits. Zero means the curve is not an EC2 curve known here, and buildKey refuses it.
std::size_t coordinateSize(std::int64_t crv) {
  switch (crv) {
    case cose::kCrvP256:
      return 32;
    case cose::kCrvP384:
      return 48;
    case cose::kCrvP521:
      return 66;
    default:
      return 0;
  }
}

// Any other curve also comes out as P-521, so call this only once coordinateSize has returned a
// non-zero size, as buildKey does.
const char* groupName(std::int64_t crv) {
  switch (crv) {
    case cose::kCrvP256:
      return "P-256";
    case cose::kCrvP384:
      return "P-384";
    default:
      return "P-521";
  }
}

// validate: run OpenSSL's public key check (for EC keys: the point is on the curve). RSA skips
// it, as it includes a primality test of the modulus that costs far more than the check is worth.
Result<detail::Pkey> fromData(const char* type, OSSL_PARAM_BLD* bld, bool validate) {
  // The builder holds pointers to the pushed point or BIGNUMs and copies them only in this call,
  // so buildKey has to keep them alive until here.
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    return lib::fail(sslError("cose: key construction failed"));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return lib::fail(sslError("cose: invalid public key"));
  }
  detail::Pkey pkey(raw);
  if (!validate) return pkey;
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return lib::fail(sslError("cose: public key fails validation"));
  }
  return pkey;
}

// An unknown algorithm falls through to RSA. Both callers run isSupported first, and that order
// must stay.
std::int64_t ktyFor(std::int64_t alg) {
  switch (alg) {
    case cose::ES256:
    case cose::ES384:
    case cose::ES512:
      return cose::kKtyEc2;
    case cose::EdDSA:
      return cose::kKtyOkp;
    default:
      return cose::kKtyRsa;
  }
}

// Called only for EC2 keys whose algorithm already matched that key type, so the Ed25519 default
// is not reached from there.
std::int64_t crvFor(std::int64_t alg) {
  switch (alg) {
    case cose::ES256:
      return cose::kCrvP256;
    case cose::ES384:
      return cose::kCrvP384;
    case cose::ES512:
      return cose::kCrvP521;
    default:
      return cose::kCrvEd25519;
  }
}

// Null is the right answer for EdDSA: Ed25519 does its own hashing, and EVP_DigestVerifyInit wants
// no digest for it.
const EVP_MD* digestFor(std::int64_t alg) {
  switch (alg) {
    case cose::ES256:
    case cose::RS256:
    case cose::PS256:
      return EVP_sha256();
    case cose::ES384:
    case cose::RS384:
    case cose::PS384:
      return EVP_sha384();
    case cose::ES512:
    case cose::RS512:
    case cose::PS512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

}  // namespace

namespace cose {

// Searches the same list that beginRegistration offers to browsers. An algorithm added to that
// list is accepted here at once, so it also needs its cases in ktyFor, crvFor and digestFor.
bool isSupported(std::int64_t alg) {
  return std::find(kAlgorithms.begin(), kAlgorithms.end(), alg) != kAlgorithms.end();
}

Result<Key> keyFromCbor(const cbor::Value& map) {
  if (map.type != cbor::Type::Map) return lib::fail("cose: key is not a map");
  // Map order is not relied on: the pass only collects pointers, since what labels -1 to -3 mean
  // depends on a kty that may come later. The pointers borrow from map, and the Key gets copies of
  // the bytes.
  const cbor::Value* kty = nullptr;
  const cbor::Value* alg = nullptr;
  const cbor::Value* p1 = nullptr;  // crv or n
  const cbor::Value* p2 = nullptr;  // x or e
  const cbor::Value* p3 = nullptr;  // y
  for (const auto& [label, value] : map.entries) {
    auto l = label.integer();
    if (!l) return lib::fail("cose: key labels must be integers");
    switch (*l) {
      case 1:
        kty = &value;
        break;
      case 3:
        alg = &value;
        break;
      case -1:
        p1 = &value;
        break;
      case -2:
        p2 = &value;
        break;
      case -3:
        p3 = &value;
        break;
      default:
        // WebAuthn credential keys carry no optional parameters besides alg.
        return lib::fail("cose: unexpected key parameter " + std::to_string(*l));
    }
  }
  if (!kty || !kty->integer()) return lib::fail("cose: missing or invalid kty");
  if (!alg || !alg->integer()) return lib::fail("cose: missing or invalid alg");
  Key key;
  key.kty = *kty->integer();
  key.alg = *alg->integer();
  // Has to come before ktyFor, which would take an unknown number for RSA. With both checks, alg
  // -7 (ES256) passes only with kty 2; the same alg with kty 3 is refused.
  if (!isSupported(key.alg)) {
    return lib::fail("cose: unsupported algorithm " + std::to_string(key.alg));
  }
  if (key.kty != ktyFor(key.alg)) {
    return lib::fail("cose: kty " + std::to_string(key.kty) + " does not match algorithm " +
                     std::to_string(key.alg));
  }
  // Accepts a null pointer, so an absent parameter, one of another CBOR type and an empty one all
  // end in the same refusal.
  auto bytesParam = [](const cbor::Value* v) {
    return v != nullptr && v->type == cbor::Type::Bytes && !v->bytes.empty();
  };
  switch (key.kty) {
    case kKtyEc2: {
      if (!p1 || !p1->integer()) return lib::fail("cose: missing or invalid crv");
      key.crv = *p1->integer();
      if (key.crv != crvFor(key.alg)) return lib::fail("cose: crv does not match algorithm");
      // y as a bool would be a compressed point, which WebAuthn keys never use.
      if (!bytesParam(p2) || !bytesParam(p3)) return lib::fail("cose: missing EC coordinates");
      // ES384, for example, demands crv 2 and exactly 48 bytes for x and for y. A coordinate sent
      // without its leading zero byte, 47 long, is refused rather than padded.
      std::size_t size = coordinateSize(key.crv);
      if (p2->bytes.size() != size || p3->bytes.size() != size) {
        return lib::fail("cose: EC coordinate of the wrong length");
      }
      key.x = p2->bytes;
      key.y = p3->bytes;
      break;
    }
    case kKtyOkp: {
      if (p3) return lib::fail("cose: unexpected key parameter -3");
      if (!p1 || !p1->integer()) return lib::fail("cose: missing or invalid crv");
      key.crv = *p1->integer();
      if (key.crv != kCrvEd25519) return lib::fail("cose: OKP curve is not Ed25519");
      if (!bytesParam(p2) || p2->bytes.size() != 32) {
        return lib::fail("cose: Ed25519 key must be 32 bytes");
      }
      key.x = p2->bytes;
      break;
    }
    // kty already equals ktyFor(alg), so what is left here is RSA. Only presence is checked at
    // this point; buildKey judges the size of the modulus and exponent.
    default: {
      if (p3) return lib::fail("cose: unexpected key parameter -3");
      if (!bytesParam(p1) || !bytesParam(p2)) return lib::fail("cose: missing RSA n or e");
      key.n = p1->bytes;
      key.e = p2->bytes;
      break;
    }
  }
  auto built = detail::buildKey(key);
  if (!built) return lib::fail(built.error());
  return key;
}

// The decoded value lives until keyFromCbor returns, which is long enough because the Key holds
// its own copies.
Result<Key> decodeKey(std::string_view bytes) {
  auto v = cbor::decode(bytes);
  if (!v) return lib::fail(v.error());
  return keyFromCbor(*v);
}

Status verify(const Key& key, std::string_view data, std::string_view signature) {
  auto pkey = detail::buildKey(key);
  if (!pkey) return lib::fail(pkey.error());
  return detail::verifySignature(pkey->get(), key.alg, data, signature);
}

}  // namespace cose

namespace detail {

// Repeats the length and curve checks of keyFromCbor because Key is a plain struct that any caller
// can fill, and verify passes it on unchecked.
Result<Pkey> buildKey(const cose::Key& key) {
  switch (key.kty) {
    case cose::kKtyEc2: {
      std::size_t size = coordinateSize(key.crv);
      if (size == 0 || key.x.size() != size || key.y.size() != size) {
        return lib::fail("cose: invalid EC key");
      }
      // Uncompressed point form: the byte 04, then x, then y, which makes 1 + 2 * 32 = 65 bytes
      // for P-256. Both coordinates must have full length, or the boundary between them would
      // shift.
      std::string point;
      point.reserve(1 + 2 * size);
      point += '\x04';
      point += key.x;
      point += key.y;
      ParamBld bld(OSSL_PARAM_BLD_new());
      if (!bld ||
          OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName(key.crv),
                                          0) != 1 ||
          OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                           point.size()) != 1) {
        return lib::fail(sslError("cose: key construction failed"));
      }
      return fromData("EC", bld.get(), true);
    }
    case cose::kKtyRsa: {
      Bn n(BN_bin2bn(u8(key.n), static_cast<int>(key.n.size()), nullptr));
      Bn e(BN_bin2bn(u8(key.e), static_cast<int>(key.e.size()), nullptr));
      if (!n || !e) return lib::fail(sslError("cose: key construction failed"));
      // Measures the number, not the byte string: 257 bytes with a leading zero byte and the top
      // bit set in the next one count as 2048 bits and pass. The upper limit bounds the cost of
      // each signature check.
      int bits = BN_num_bits(n.get());
      if (bits < 2048 || bits > 8192) {
        return lib::fail("cose: RSA modulus of " + std::to_string(bits) + " bits not accepted");
      }
      if (!BN_is_odd(n.get())) return lib::fail("cose: RSA modulus is even");
      // The usual 65537 has 17 bits and passes. Zero falls to the odd test. An exponent of 1
      // leaves a number unchanged when raised to it, so a signature would prove nothing about the
      // private key.
      if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_num_bits(e.get()) > 64) {
        return lib::fail("cose: RSA exponent not accepted");
      }
      ParamBld bld(OSSL_PARAM_BLD_new());
      if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
          OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return lib::fail(sslError("cose: key construction failed"));
      }
      // No OpenSSL validation for RSA, so the range and parity tests above are the ones that
      // count.
      return fromData("RSA", bld.get(), false);
    }
    case cose::kKtyOkp: {
      if (key.crv != cose::kCrvEd25519 || key.x.size() != 32) {
        return lib::fail("cose: invalid Ed25519 key");
      }
      EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(key.x), 32);
      if (!raw) return lib::fail(sslError("cose: invalid Ed25519 key"));
      return Pkey(raw);
    }
    default:
      return lib::fail("cose: unsupported key type " + std::to_string(key.kty));
  }
}

// Takes a bare OpenSSL key, which it borrows, so nothing is assumed about how the key was made:
// the algorithm and the key family are matched again here.
Status verifySignature(EVP_PKEY* pkey, std::int64_t alg, std::string_view data,
                       std::string_view signature) {
  if (!cose::isSupported(alg)) {
    return lib::fail("unsupported signature algorithm " + std::to_string(alg));
  }
  int id = EVP_PKEY_get_base_id(pkey);
  std::int64_t kty = ktyFor(alg);
  // buildKey makes plain RSA keys, which may serve both paddings. A key restricted to PSS fits
  // only PS256 to PS512, numbered -37 down to -39, hence the reversed-looking range; RS256 at -257
  // falls outside it.
  bool familyOk =
      (kty == cose::kKtyEc2 && id == EVP_PKEY_EC) ||
      (kty == cose::kKtyOkp && id == EVP_PKEY_ED25519) ||
      (kty == cose::kKtyRsa && id == EVP_PKEY_RSA) ||
      (kty == cose::kKtyRsa && id == EVP_PKEY_RSA_PSS && alg <= cose::PS256 && alg >= cose::PS512);
  if (!familyOk) return lib::fail("key type does not fit algorithm " + std::to_string(alg));
  if (signature.empty()) return lib::fail("empty signature");

  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  const EVP_MD* digest = digestFor(alg);
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, digest, nullptr, pkey) != 1) {
    return lib::fail(sslError("signature check setup failed"));
  }
  // Padding can be set only after the init call has filled pctx. ECDSA and EdDSA have no such
  // options and skip both branches.
  if (alg == cose::RS256 || alg == cose::RS384 || alg == cose::RS512) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return lib::fail(sslError("signature check setup failed"));
    }
  } else if (alg == cose::PS256 || alg == cose::PS384 || alg == cose::PS512) {
    // RFC 8230: MGF1 with the same hash, salt as long as the hash output.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return lib::fail(sslError("signature check setup failed"));
    }
  }
  // The one-shot call is required, as Ed25519 cannot take its data in pieces. It returns 1 for a
  // match, and 0 or a negative number otherwise, so compare with 1 and never test for non-zero.
  int rc = EVP_DigestVerify(md.get(), u8(signature), signature.size(), u8(data), data.size());
  if (rc != 1) return lib::fail(sslError("signature does not verify"));
  return {};
}

}  // namespace detail
}  // namespace lib::webauthn
