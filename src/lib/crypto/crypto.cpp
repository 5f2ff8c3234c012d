// The OpenSSL calls behind crypto.hpp, with one keyed HMAC context kept per thread. An OpenSSL
// failure that cannot be a caller's fault aborts. Any thread.
#include "lib/crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lib::crypto {

namespace {

// Wraps OpenSSL for random bytes, digests, MACs, key derivation and AES-256-GCM, and writes out
// the hex, base64, base32 and UUID text forms by hand. Decoders answer malformed text with
// nullopt, and the cipher functions return an error, though a failed random draw or an oversized
// input still aborts through die(). The owning pointers built on these deleters release OpenSSL
// objects on every return path, early failures included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// A sealed text is laid out as nonce, ciphertext, tag. Twelve bytes is OpenSSL's default nonce
// length for GCM, which is why neither cipher function sets one; another length would have to be
// set in both.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

const unsigned char* bytes(std::string_view s) {
  // OpenSSL rejects some null pointers even with a zero length.
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

// The pointer holds only until the string is resized or reassigned.
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// OpenSSL's update calls take an int length; a larger size aborts here instead of wrapping to a
// negative or shortened one.
int intSize(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) die("size check");
  return static_cast<int>(n);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Cuts each three bytes, taken as 24 bits, into four 6-bit indices. One byte left over gives two
// characters and two give three, the missing bits being zero. "M" is 0x4D, so v is 0x4D0000, the
// indices are 19 and 16, and the text is "TQ", or "TQ==" with padding.
std::string base64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    unsigned v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes unpadded base64 text; a length of 1 mod 4 cannot be whole. Bits left over in the last
// character are ignored, as lenient decoders do.
std::optional<std::string> unbase64(std::string_view text, const char* alphabet) {
  if (text.size() % 4 == 1) return std::nullopt;
  // One entry for each byte value, so a character above 127 cast to unsigned char stays in range.
  // Whatever is outside the alphabet, a "=" in the middle included, maps to -1.
  std::array<int, 256> table;
  table.fill(-1);
  for (int k = 0; k < 64; ++k)
    table[static_cast<unsigned char>(alphabet[k])] = k;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written out drift off the top of acc, and only the low ones count. For "TQ",
    // acc is 19 * 64 + 16 = 1232 with 12 bits; shifting right by 4 gives 77, "M", and the last 4
    // bits are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Strips correct padding ("=" or "==" making the length a multiple of four); nullopt when the
// padding is wrong.
std::optional<std::string_view> stripPadding(std::string_view text) {
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=')
    ++pads;
  // Text without padding passes at any length, so a caller that requires padding must check the
  // length itself.
  if (pads == 0) return text;
  if (pads > 2 || text.size() % 4 != 0) return std::nullopt;
  const auto body = text.substr(0, text.size() - pads);
  if (body.size() % 4 != 4 - pads) return std::nullopt;
  return body;
}

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Output that may not be random must not reach a caller, so a failure aborts instead of being
  // reported.
  if (n > 0 && RAND_bytes(bytes(out), intSize(n)) != 1) die("RAND_bytes");
  return out;
}

std::string sha256(std::string_view data) {
  // SHA-256 writes 32 bytes, so the buffer must have that size before the call.
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes(data), data.size(), bytes(out), &len, EVP_sha256(), nullptr) != 1) {
    die("EVP_Digest");
  }
  return out;
}

namespace {

// One keyed HMAC-SHA256 context per thread, set up again only when the key changes: every
// request with a session cookie verifies it, and a fresh one-shot HMAC fetches the algorithms
// by name (under a global lock) and makes a dozen allocations each time.
class ThreadMac {
 public:
  ~ThreadMac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
    // Wipes the key copy before its memory is released; a plain memset there could be optimised
    // away.
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  std::string sum(std::string_view key, std::string_view data) {
    // The null test matters for a first call with an empty key: key_ starts empty too, so the
    // comparison alone would skip rekey() and leave no context.
    if (ctx_ == nullptr || key != key_) {
      // Passing a null key below keeps the key and digest already set and only restarts the
      // computation.
      rekey(key);
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {  // same key: start over
      die("HMAC init");
    }
    std::string out(32, '\0');
    std::size_t len = 0;
    if (EVP_MAC_update(ctx_, bytes(data), data.size()) != 1 ||
        EVP_MAC_final(ctx_, bytes(out), &len, out.size()) != 1 || len != out.size()) {
      die("HMAC");
    }
    return out;
  }

 private:
  void rekey(std::string_view key) {
    // The algorithm is fetched once per thread and kept across key changes; only the context is
    // replaced.
    if (mac_ == nullptr) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ == nullptr) die("HMAC fetch");
    EVP_MAC_CTX_free(ctx_);
    ctx_ = EVP_MAC_CTX_new(mac_);
    if (ctx_ == nullptr) die("HMAC context");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key still has to be a key: a null pointer would leave none set.
    static const unsigned char kNone = 0;
    const unsigned char* k = key.empty() ? &kNone : bytes(key);
    if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) die("HMAC init");
    // The old key is wiped before the assignment, which may move the string to a new buffer and
    // free the old one as it stands.
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.assign(key);
  }

  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
};

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view data) {
  // Being per thread, the object needs no lock. A thread that alternates between two keys sets the
  // context up again on each call, and the last key stays in memory until the thread ends.
  thread_local ThreadMac mac;
  return mac.sum(key, data);
}

bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes a time that depends on the length and not on where the contents differ, so
  // an ordinary comparison must not replace it. Differing lengths are answered at once above.
  return CRYPTO_memcmp(bytes(a), bytes(b), a.size()) == 0;
}

std::string hexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  // An even length also keeps hex[i + 1] below within range.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    // Both digits must be tested before they are combined, as -1 marks a bad one. "4d" gives 4 *
    // 16 + 13 = 77.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  return base64(data, kStd, true);
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Padding is required in this form: "TQ==" decodes and "TQ" is refused. The test stands here
  // because stripPadding() lets unpadded text through.
  if (text.size() % 4 != 0) return std::nullopt;
  const auto body = stripPadding(text);
  if (!body) return std::nullopt;
  return unbase64(*body, kStd);
}

std::string base64UrlEncode(std::string_view data) {
  return base64(data, kUrl, false);
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // Padding is optional in this form: "TQ" and "TQ==" both decode to "M", but "TQ=" is refused.
  const auto body = stripPadding(text);
  if (!body) return std::nullopt;
  return unbase64(*body, kUrl);
}

std::string base32Encode(std::string_view data) {
  std::string out;
  // Bits divided by 5, rounded up: one byte needs (8 + 4) / 5 = 2 characters.
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint64_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    // At most 4 bits are left over from the byte before, so one byte yields one or two characters.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 31]);
    }
  }
  // The last bits are filled up with zeros on the right. 0x4D is 01001 101, so the second group
  // becomes 10100 and the text is "JU"; no "=" is written.
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  return out;
}

// Takes either letter case, with or without padding, and ignores bits left over in the last
// character. "JU" and "JU======" both give 0x4D: 9 * 32 + 20 = 308, shifted right by 2, is 77.
std::optional<std::string> base32Decode(std::string_view text) {
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=')
    ++pads;
  const auto body = text.substr(0, text.size() - pads);
  // Only these remainders come from whole bytes (1, 2, 3, 4 bytes -> 2, 4, 5, 7 characters).
  const std::size_t rem = body.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  // Padding, when present, must fill the last group exactly.
  if (pads > 0 && (rem == 0 || rem + pads != 8)) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 5 / 8);
  std::uint64_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a';
    // The digits follow the 26 letters, so "2" is 26 and "7" is 31.
    if (c >= '2' && c <= '7') v = c - '2' + 26;
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string uuidV4() {
  std::string b = randomBytes(16);
  // The high half of byte 6 carries the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below. The other 122 bits stay
  // random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = hexEncode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append("-");
  out.append(hex, 8, 4).append("-");
  out.append(hex, 12, 4).append("-");
  out.append(hex, 16, 4).append("-");
  out.append(hex, 20, 12);
  return out;
}

// Draws a fresh nonce for each call and puts it in front, so sealing the same text twice gives
// different results and aesGcmOpen() needs only the key and the same aad. The result is 28 bytes
// longer than the plaintext.
Result<std::string> aesGcmSeal(std::string_view key32, std::string_view plaintext,
                               std::string_view aad) {
  if (key32.size() != 32) return fail("aes-gcm: key must be 32 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("aes-gcm: out of memory");
  std::string out = randomBytes(kNonceSize);
  // The resize must come before the pointers are taken, since it may move the buffer. It keeps the
  // nonce in the first 12 bytes.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* nonce = bytes(out);
  auto* ct = nonce + kNonceSize;
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), nonce) != 1) {
    return fail("aes-gcm: init failed");
  }
  // A null output pointer marks the input as additional data, which is authenticated but not
  // stored; it has to go in before the plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), intSize(aad.size())) != 1) {
    return fail("aes-gcm: aad failed");
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plaintext), intSize(plaintext.size())) != 1) {
      return fail("aes-gcm: encrypt failed");
    }
    written = len;
  }
  // GCM has no final block to write, but this call completes the tag, so it must come before the
  // tag is read, even for an empty plaintext.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + written, &len) != 1) {
    return fail("aes-gcm: encrypt failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          ct + plaintext.size()) != 1) {
    return fail("aes-gcm: tag failed");
  }
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key32, std::string_view sealed,
                               std::string_view aad) {
  if (key32.size() != 32) return fail("aes-gcm: key must be 32 bytes");
  // Keeps the subtractions below from wrapping round. Exactly 28 bytes is a sealed empty text.
  if (sealed.size() < kNonceSize + kTagSize) return fail("aes-gcm: sealed text too short");
  const auto nonce = sealed.substr(0, kNonceSize);
  const auto ct = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // A copy, because the control call that sets the tag takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("aes-gcm: out of memory");
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), bytes(nonce)) != 1) {
    return fail("aes-gcm: init failed");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), intSize(aad.size())) != 1) {
    return fail("aes-gcm: aad failed");
  }
  // Until the final call has checked the tag, this holds unauthenticated plaintext, so no path may
  // return it earlier.
  std::string out(ct.size(), '\0');
  int written = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(ct), intSize(ct.size())) != 1) {
      return fail("aes-gcm: decrypt failed");
    }
    written = len;
  }
  // The expected tag must be set before the final call, which compares against it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          bytes(tag)) != 1) {
    return fail("aes-gcm: tag failed");
  }
  // Fails alike for a wrong key, a different aad or a changed nonce, ciphertext or tag; the caller
  // cannot tell which.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &len) <= 0) {
    return fail("aes-gcm: message authentication failed");
  }
  return out;
}

std::string hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                       std::size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) die("EVP_KDF_fetch(HKDF)");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) die("EVP_KDF_CTX_new");
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers but only reads them.
  auto octets = [](const char* name, std::string_view s) {
    // The parameter keeps a pointer into the caller's text and makes no copy, so secret, salt and
    // info must stay alive until the derivation is done.
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(bytes(s)), s.size());
  };
  // Room for the digest, key, salt, info and end marker; another parameter needs a larger array.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, secret);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // Lengths above 255 * 32 bytes are a caller's mistake, like any other failure here.
  if (length == 0) return out;
  if (EVP_KDF_derive(ctx.get(), bytes(out), length, params) != 1) die("EVP_KDF_derive(HKDF)");
  return out;
}

}  // namespace lib::crypto
