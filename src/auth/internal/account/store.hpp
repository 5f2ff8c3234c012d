#pragma once

// A member's own sign-in methods as the account page manages them: passkeys with their names,
// and removing a passkey or the authenticator app together with the sessions signed in with it.
// Every statement names the member, so another member's rows answer as missing ones do. This
// store writes no table of its own: a removal is one transaction of the owners' steps (the user
// store's passkeys, the totp store's secret, the session store's sessions). Any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/internal/user/store.hpp"
#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"
#include "lib/pg/pg.hpp"

namespace auth::account {

inline const lib::Sentinel ErrNotFound{"not found"};
inline const lib::Sentinel ErrLastFactor{"cannot remove your last sign-in method"};

struct Profile {
  std::string Email;
  std::string Username;
  MemberStatus Status = MemberStatus::Pending;
  std::chrono::system_clock::time_point CreatedAt;
  std::string WebAuthnHandle;  // the user id passkeys carry
};

using Passkey = user::MemberPasskey;

struct TotpState {
  bool enrolled = false;  // a verified secret
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
};

class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(pool), users_(std::move(pool)) {}

  // ErrNotFound when the member's row is gone.
  lib::Result<Profile> profileOf(const lib::Context& ctx, std::int64_t userID) const;
  // Oldest first.
  lib::Result<std::vector<Passkey>> passkeys(const lib::Context& ctx, std::int64_t userID) const;
  lib::Result<TotpState> totpState(const lib::Context& ctx, std::int64_t userID) const;
  // The renamed passkey; ErrNotFound when the member has none with this id.
  lib::Result<Passkey> rename(const lib::Context& ctx, std::int64_t userID, std::string_view id,
                              std::string_view name) const;
  // Removes the passkey and revokes the sessions signed in with it; how many. ErrNotFound, or
  // ErrLastFactor when the member would keep fewer than minFactors sign-in methods.
  lib::Result<std::int64_t> removePasskey(const lib::Context& ctx, std::int64_t userID,
                                          std::string_view id, std::int64_t minFactors) const;
  // The same for the authenticator app (ErrNotFound when none is set up).
  lib::Result<std::int64_t> removeTotp(const lib::Context& ctx, std::int64_t userID,
                                       std::int64_t minFactors) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
  user::Store users_;
};

using StorePtr = std::shared_ptr<const Store>;
inline StorePtr NewStore(std::shared_ptr<lib::pg::Pool> pool) {
  return std::make_shared<const Store>(std::move(pool));
}

}  // namespace auth::account
