// The generic icon a passkey gets from its backup flags and transports.

#include "auth/internal/account/passkey_kind.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PasskeyKind, FromBackupStateAndTransports) {
  struct Case {
    bool eligible;
    bool state;
    std::vector<std::string> transports;
    std::string_view want;
  };
  const Case cases[] = {
      // Synced platform passkeys: phones offer hybrid, desktop managers mostly do not.
      {true, true, {"hybrid", "internal"}, "phone"},
      {true, false, {"internal", "hybrid"}, "phone"},
      {true, true, {"internal"}, "computer"},
      {true, true, {}, "computer"},
      // Bound to one device.
      {false, false, {"internal"}, "computer"},
      {false, false, {"usb"}, "key"},
      {false, false, {"nfc", "usb"}, "key"},
      {false, false, {"ble"}, "key"},
      {false, false, {"internal", "usb"}, "key"},
      {false, false, {}, "key"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& t : c.transports)
      shown += t + ",";
    EXPECT_EQ(auth::account::passkeyKind(c.eligible, c.state, c.transports), c.want)
        << c.eligible << c.state << " " << shown;
  }
}

}  // namespace
