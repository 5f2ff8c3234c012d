// A begun ceremony's state as JSON and back, in the form the caller parks it in between begin and
// finish. Pure; any thread.
#include "lib/webauthn/session.hpp"

#include <charconv>

#include "lib/json/json.hpp"
#include "lib/webauthn/encoding.hpp"

namespace lib::webauthn {
namespace {

// The one expiry toJSON writes and fromJSON takes back. It is compared as text, so another
// spelling of the same instant, such as one ending in "+00:00", is refused.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

// Leaving out empty members loses nothing on the way back, since fromJSON starts from a default
// SessionData whose members are empty. A member added here needs a branch there too, or it is
// dropped silently.
std::string SessionData::toJSON() const {
  lib::json::Object o;
  o["challenge"] = challenge;
  o["expires"] = std::string(kZeroTime);
  if (!rpId.empty()) o["rpId"] = rpId;
  // User handles and credential ids are arbitrary bytes that need not be valid UTF-8, so they go
  // in as base64. The challenge is text already.
  if (!userId.empty()) o["user_id"] = encoding::base64Encode(userId);
  if (!allowedCredentials.empty()) {
    lib::json::Array ids;
    for (const auto& id : allowedCredentials)
      ids.emplace_back(encoding::base64Encode(id));
    o["allowed_credentials"] = std::move(ids);
  }
  if (!userVerification.empty()) o["userVerification"] = userVerification;
  // Raw puts the text in as JSON. As a plain string it would come back quoted, and fromJSON, which
  // wants an object, would refuse it.
  if (!extensions.empty()) o["extensions"] = lib::json::Raw{extensions};
  if (!credParams.empty()) {
    lib::json::Array params;
    for (const auto& p : credParams) {
      params.emplace_back(lib::json::Object{{"type", p.type}, {"alg", p.alg}});
    }
    o["credParams"] = std::move(params);
  }
  if (!mediation.empty()) o["mediation"] = mediation;
  if (!boundTo.empty()) o["bound_to"] = boundTo;
  auto text = lib::json::write(o);
  // Only strings, integers and the extensions text (itself parsed JSON) go in: writing cannot
  // fail.
  return text ? *text : std::string("{}");
}

// Takes the members in whatever order they come and ignores names it does not know. Null reads as
// absent, except that the challenge must end up non-empty.
Result<SessionData> SessionData::fromJSON(std::string_view json) {
  using Kind = lib::json::Node::Kind;
  auto root = lib::json::parse(json);
  if (!root) return lib::failWrap("session data", root.error());
  if (root->kind != Kind::Object) return lib::fail("session data is not an object");
  SessionData s;
  auto str = [](const lib::json::Node& n, std::string_view name, std::string& out) -> Status {
    if (n.kind == Kind::Null) return {};
    if (n.kind != Kind::String)
      return lib::fail("session data: " + std::string(name) + " not a string");
    out = n.string;
    return {};
  };
  bool haveChallenge = false;
  for (const auto& [name, n] : root->members) {
    // The string branches leave their outcome here for the check at the foot of the loop; the list
    // and object branches return their failures directly.
    Status st;
    if (name == "challenge") {
      st = str(n, name, s.challenge);
      haveChallenge = true;
    } else if (name == "rpId") {
      st = str(n, name, s.rpId);
    } else if (name == "userVerification") {
      st = str(n, name, s.userVerification);
    } else if (name == "mediation") {
      st = str(n, name, s.mediation);
    } else if (name == "bound_to") {
      st = str(n, name, s.boundTo);
    } else if (name == "user_id") {
      std::string text;
      st = str(n, name, text);
      if (st && !text.empty()) {
        auto bytes = encoding::base64Decode(text);
        if (!bytes) return lib::fail("session data: user_id not base64");
        s.userId = std::move(*bytes);
      }
    } else if (name == "allowed_credentials") {
      if (n.kind == Kind::Null) continue;
      if (n.kind != Kind::Array) return lib::fail("session data: allowed_credentials not a list");
      for (const auto& item : n.items) {
        // An item that is not a string becomes nullopt, and so fails with the same message as text
        // that does not decode.
        auto bytes = item.kind == Kind::String ? encoding::base64Decode(item.string) : std::nullopt;
        if (!bytes) return lib::fail("session data: allowed credential not base64");
        s.allowedCredentials.push_back(std::move(*bytes));
      }
    } else if (name == "expires") {
      // Nothing here enforces an expiry, so a state claiming one is refused rather than trusted.
      if (n.kind != Kind::Null && (n.kind != Kind::String || n.string != kZeroTime)) {
        return lib::fail("session data: expiry not supported");
      }
    } else if (name == "extensions") {
      if (n.kind == Kind::Null) continue;
      if (n.kind != Kind::Object) return lib::fail("session data: extensions not an object");
      // Keeps the object's source text, which toJSON writes back. An empty {} is stored as no
      // extensions and so disappears on the next write.
      if (!n.members.empty()) s.extensions.assign(n.raw);
    } else if (name == "credParams") {
      if (n.kind == Kind::Null) continue;
      if (n.kind != Kind::Array) return lib::fail("session data: credParams not a list");
      for (const auto& item : n.items) {
        CredentialParameter p;
        bool haveAlg = false;
        if (item.kind != Kind::Object) return lib::fail("session data: credParam not an object");
        for (const auto& [pn, pv] : item.members) {
          if (pn == "type" && pv.kind == Kind::String) {
            p.type = pv.string;
          } else if (pn == "alg" && pv.kind == Kind::Number) {
            // Reads the number's own text, so no 64-bit value is rounded through a double. The
            // whole token must be used up: -7 passes, while -7.0 stops at the point and is
            // refused, and a value out of range sets ec.
            auto [ptr, ec] = std::from_chars(pv.raw.data(), pv.raw.data() + pv.raw.size(), p.alg);
            if (ec != std::errc() || ptr != pv.raw.data() + pv.raw.size()) {
              return lib::fail("session data: credParam alg not an integer");
            }
            haveAlg = true;
          }
        }
        // alg defaults to 0, so only the flag can tell a missing one from a 0 that was sent.
        if (!haveAlg) return lib::fail("session data: credParam lacks alg");
        s.credParams.push_back(std::move(p));
      }
    }
    if (!st) return lib::fail(st.error());
  }
  // A null challenge sets haveChallenge but leaves the text empty, so the second test is the one
  // that catches it.
  if (!haveChallenge || s.challenge.empty()) return lib::fail("session data: missing challenge");
  return s;
}

}  // namespace lib::webauthn
