// What decoding hostile CBOR asks of the heap. A binary of its own: it replaces the global
// operator new and delete to follow the bytes in use, which no other test should pay for.

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "lib/webauthn/attestation.hpp"
#include "lib/webauthn/cbor.hpp"

namespace {

std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  std::size_t now = inUse += ::malloc_usable_size(p);
  std::size_t top = peak.load();
  while (now > top && !peak.compare_exchange_weak(top, now)) {
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  inUse -= ::malloc_usable_size(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

namespace cbor = lib::webauthn::cbor;

constexpr std::size_t kMiB = 1 << 20;

// The most bytes in use at once while f ran, beyond what was in use before.
template <class F>
std::size_t peakGrowth(F f) {
  std::size_t before = inUse.load();
  peak = before;
  f();
  return peak.load() - before;
}

// An item head in shortest form.
std::string head(int major, std::uint64_t n) {
  int len = n < 24 ? 0 : n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000 ? 4 : 8;
  int info = len == 0 ? static_cast<int>(n) : len == 1 ? 24 : len == 2 ? 25 : len == 4 ? 26 : 27;
  std::string s(1, static_cast<char>(major << 5 | info));
  for (int k = len - 1; k >= 0; --k)
    s += static_cast<char>(n >> (8 * k));
  return s;
}

std::string text(std::string_view s) {
  return head(3, s.size()) + std::string(s);
}

std::string padTo(std::string s, std::size_t size, char fill = '\0') {
  s.resize(size, fill);
  return s;
}

// Authenticator data with a credential whose key is keyCbor (flags AT, and ED when ext is set).
std::string authData(const std::string& keyCbor, const std::string& ext = "") {
  std::string ad(32, 'h');
  ad += static_cast<char>(ext.empty() ? 0x41 : 0xc1);
  ad += std::string(4, '\0') + std::string(16, 'a') + '\0' + '\x10' + std::string(16, 'c');
  return ad + keyCbor + ext;
}

std::string attestation(const std::string& stmt, const std::string& ad) {
  return head(5, 3) + text("fmt") + text("none") + text("attStmt") + stmt + text("authData") +
         head(2, ad.size()) + ad;
}

TEST(CborMemory, HostileInputOfOneMiBCostsLittle) {
  // A well-formed ES256 key.
  const std::string key = "\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20" + std::string(32, 'x') +
                          "\x22\x58\x20" + std::string(32, 'y');
  std::string nestedArrays, nestedMaps;
  for (int k = 0; k < cbor::kMaxDepth; ++k) {
    nestedArrays += head(4, kMiB - 5 * (k + 1));
    nestedMaps += head(5, kMiB / 2 - 5 * (k + 1)) + head(0, 0);
  }
  std::string distinctKeys = head(5, kMiB / 2 - 3);
  for (std::uint64_t k = 0; distinctKeys.size() < kMiB; ++k)
    distinctKeys += head(0, k) + head(7, 22);
  const std::string bigStmt = head(5, 1) + text("x") + head(2, 450'000) + std::string(450'000, 's');
  const std::string bigExt = head(5, 1) + text("e") + head(2, 550'000) + std::string(550'000, 'e');

  struct Case {
    const char* name;
    std::string data;
    bool attestation;  // through the attestation object parser, else cbor::decode
    bool decodes;
  };
  const Case cases[] = {
      {"array claiming a million items", padTo(head(4, kMiB - 5), kMiB), false, false},
      {"nested arrays each claiming a million", padTo(nestedArrays, kMiB), false, false},
      {"map claiming half a million entries", padTo(head(5, kMiB / 2 - 3), kMiB), false, false},
      {"nested maps each claiming half a million", padTo(nestedMaps, kMiB), false, false},
      {"map of distinct keys past the item cap", distinctKeys, false, false},
      {"array of small items up to the cap",
       head(4, cbor::kMaxItems - 1) + std::string(cbor::kMaxItems - 1, '\0'), false, true},
      {"credential key claiming a million items",
       attestation(head(5, 0), padTo(authData(head(4, kMiB - 200)), kMiB - 100)), true, false},
      {"well-formed, with a large statement and extensions",
       attestation(bigStmt, authData(key, bigExt)), true, true},
  };
  for (const auto& c : cases) {
    bool decoded = false;
    std::size_t grew = peakGrowth([&] {
      decoded = c.attestation ? lib::webauthn::parseAttestationObject(c.data).has_value()
                              : cbor::decode(c.data).has_value();
    });
    EXPECT_EQ(decoded, c.decodes) << c.name;
    EXPECT_LT(grew, 8 * kMiB) << c.name << ": " << c.data.size() << " bytes of input";
  }
}

}  // namespace
