// Which generic icon a passkey gets, from its backup flags and transports. Pure; any thread.
#include "auth/internal/account/passkey_kind.hpp"

#include <algorithm>

namespace auth::account {

// A passkey that can be backed up lives in a platform's password manager and is synced; one that
// offers "hybrid" can be used from another device by scanning a code, which phones offer and
// desktop managers mostly do not, so it is shown as a phone, the others as a computer. A passkey
// that cannot be backed up is bound to one authenticator: "internal" alone means the computer's
// own (such as Windows Hello); anything reached over USB, NFC or Bluetooth, or with no transports
// reported, is a security key.
std::string_view passkeyKind(bool backupEligible, bool backupState,
                             const std::vector<std::string>& transports) {
  auto has = [&](std::string_view t) {
    return std::find(transports.begin(), transports.end(), t) != transports.end();
  };
  bool external = has("usb") || has("nfc") || has("ble") || has("smart-card");
  if (backupEligible || backupState) return has("hybrid") ? "phone" : "computer";
  if (has("internal") && !external) return "computer";
  return "key";
}

}  // namespace auth::account
