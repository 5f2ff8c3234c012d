#pragma once

// Ceremony state parked in Redis between a begin and its finish: 120 seconds, taken back once.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context/context.hpp"
#include "lib/redis/redis.hpp"
#include "lib/webauthn/session.hpp"

namespace auth::authn {

inline const lib::Sentinel ErrChallengeNotFound{"challenge not found or expired"};
inline constexpr std::chrono::seconds kChallengeTTL{120};

class ChallengeStore {
 public:
  explicit ChallengeStore(std::shared_ptr<lib::redis::Client> rdb) : rdb_(std::move(rdb)) {}

  // SET "webauthn:<kind>:<txn>" with a 120-second expiry, overwriting.
  lib::Status Put(const lib::Context& ctx, std::string_view kind, std::string_view txnID,
                  const lib::webauthn::SessionData& state) const;
  // GETDEL: the state once; ErrChallengeNotFound when missing or expired.
  lib::Result<lib::webauthn::SessionData> Get(const lib::Context& ctx, std::string_view kind,
                                              std::string_view txnID) const;

 private:
  std::shared_ptr<lib::redis::Client> rdb_;
};

using ChallengeStorePtr = std::shared_ptr<const ChallengeStore>;
inline ChallengeStorePtr NewChallengeStore(std::shared_ptr<lib::redis::Client> rdb) {
  return std::make_shared<const ChallengeStore>(std::move(rdb));
}

std::string challengeKey(std::string_view kind, std::string_view txnID);

}  // namespace auth::authn
