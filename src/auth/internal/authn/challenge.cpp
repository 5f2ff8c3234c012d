// Ceremony state in Redis under "webauthn:<kind>:<txn>", read back with GETDEL so that it serves
// one finish only. Blocks on Redis.
#include "auth/internal/authn/challenge.hpp"

namespace auth::authn {

// Parks a ceremony's state as JSON and takes it out again at the finish. Put and Get both build
// their key here, so a finish finds the state only with the same kind and transaction id as its
// begin.
std::string challengeKey(std::string_view kind, std::string_view txnID) {
  return "webauthn:" + std::string(kind) + ":" + std::string(txnID);
}

lib::Status ChallengeStore::Put(const lib::Context& ctx, std::string_view kind,
                                std::string_view txnID,
                                const lib::webauthn::SessionData& state) const {
  auto st = rdb_->setEx(ctx, challengeKey(kind, txnID), state.toJSON(), kChallengeTTL);
  if (!st) return lib::failWrap("redis set", st.error());
  return {};
}

lib::Result<lib::webauthn::SessionData> ChallengeStore::Get(const lib::Context& ctx,
                                                            std::string_view kind,
                                                            std::string_view txnID) const {
  auto raw = rdb_->getDel(ctx, challengeKey(kind, txnID));
  if (!raw) {
    // A nil reply covers a state never stored, expired or already taken; other Redis failures keep
    // their own error.
    if (lib::is(raw.error(), lib::redis::ErrNil)) return lib::fail(ErrChallengeNotFound);
    return lib::failWrap("redis getdel", raw.error());
  }
  // The key is already gone by now, so a state that fails to parse cannot be read again.
  auto state = lib::webauthn::SessionData::fromJSON(*raw);
  if (!state) return lib::failWrap("unmarshal session", state.error());
  return *state;
}

}  // namespace auth::authn
