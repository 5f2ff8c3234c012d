#include "auth/internal/aaguid/aaguid.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/crypto.hpp"

namespace auth::aaguid {
namespace {

// The 16 bytes of an AAGUID written as a UUID.
std::string bytes(std::string uuid) {
  std::erase(uuid, '-');
  auto raw = lib::crypto::hexDecode(uuid);
  EXPECT_TRUE(raw && raw->size() == 16) << uuid;
  return raw.value_or("");
}

TEST(AaguidName, KnownAuthenticators) {
  struct Case {
    const char* uuid;
    std::string_view want;
  } cases[] = {
      {"ea9b8d66-4d01-1d21-3ce4-b6b48cb575d4", "Google Password Manager"},
      {"fbfc3007-154e-4ecc-8c0b-6e020557d7bd", "Apple Passwords"},
      {"08987058-cadc-4b81-b6e1-30de50dcbe96", "Windows Hello"},
      {"bada5566-a7aa-401f-bd96-45619a55120d", "1Password"},
      // Names outside ASCII come out as UTF-8.
      {"891494da-2c90-4d31-a9cd-4eab0aed1309", "S\xc3\xa9same"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name(bytes(c.uuid)), c.want) << c.uuid;
}

TEST(AaguidName, UnknownOrNotSixteenBytesIsEmpty) {
  const std::string google = bytes("ea9b8d66-4d01-1d21-3ce4-b6b48cb575d4");
  std::string lastByteOff = google;
  lastByteOff.back() = static_cast<char>(lastByteOff.back() ^ 1);
  const std::string cases[] = {
      std::string(16, '\0'),                   // "none" attestation and most virtual authenticators
      std::string(16, '\xff'),                 // past the end of the table
      lastByteOff,                             // a neighbour of a known one
      google.substr(0, 15),                    // short
      google + '\0',                           // long
      "",                                      // empty
      "ea9b8d66-4d01-1d21-3ce4-b6b48cb575d4",  // the text form is not the bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(name(c), "") << lib::crypto::hexEncode(c);
}

}  // namespace
}  // namespace auth::aaguid
