// Parsing clientDataJSON: type, challenge and origin required, repeated members refused. Pure;
// any thread.
#include "lib/webauthn/client_data.hpp"

#include <set>

#include "lib/json/json.hpp"

namespace lib::webauthn {

// Reads the client data JSON into a ClientData, keeping the exact input in raw. One pass over the
// members checks the kind of each known name and ignores the values of unknown ones; after it, the
// three have flags decide whether a required member was missing. The values are only collected
// here, not compared with anything expected.
Result<ClientData> parseClientData(std::string_view json) {
  auto root = lib::json::parse(json);
  if (!root) return lib::failWrap("clientDataJSON", root.error());
  if (root->kind != lib::json::Node::Kind::Object) {
    return lib::fail("clientDataJSON is not an object");
  }
  ClientData cd;
  cd.raw.assign(json);
  bool haveType = false, haveChallenge = false, haveOrigin = false;
  // Holds unknown names too, so repeating even an ignored member fails.
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, node] : root->members) {
    if (!seen.insert(name).second) return lib::fail("clientDataJSON repeats member " + name);
    using Kind = lib::json::Node::Kind;
    // Its error goes into st and is returned by the check after the chain, while the other
    // branches return directly.
    auto needString = [&](std::string& out, bool& have) -> Status {
      if (node.kind != Kind::String) return lib::fail("clientDataJSON " + name + " not a string");
      out = node.string;
      have = true;
      return {};
    };
    Status st;
    if (name == "type") {
      st = needString(cd.type, haveType);
    } else if (name == "challenge") {
      st = needString(cd.challenge, haveChallenge);
    } else if (name == "origin") {
      st = needString(cd.origin, haveOrigin);
    } else if (name == "crossOrigin") {
      if (node.kind != Kind::Bool) return lib::fail("clientDataJSON crossOrigin not a boolean");
      cd.crossOrigin = node.boolean;
    } else if (name == "topOrigin") {
      if (node.kind != Kind::String) return lib::fail("clientDataJSON topOrigin not a string");
      cd.topOrigin = node.string;
    } else if (name == "tokenBinding") {
      if (node.kind != Kind::Object) return lib::fail("clientDataJSON tokenBinding not an object");
      for (const auto& [tbName, tbNode] : node.members) {
        if (tbName == "status") {
          // seen covers the top level only; a second status is caught by the field being set
          // already.
          if (tbNode.kind != Kind::String || cd.tokenBindingStatus) {
            return lib::fail("clientDataJSON tokenBinding.status invalid");
          }
          cd.tokenBindingStatus = tbNode.string;
        }
      }
      if (!cd.tokenBindingStatus) return lib::fail("clientDataJSON tokenBinding lacks status");
    }
    if (!st) return lib::fail(st.error());
  }
  // Flags rather than tests for empty strings: a member that is present but empty gets past this
  // point.
  if (!haveType) return lib::fail("clientDataJSON lacks type");
  if (!haveChallenge) return lib::fail("clientDataJSON lacks challenge");
  if (!haveOrigin) return lib::fail("clientDataJSON lacks origin");
  return cd;
}

}  // namespace lib::webauthn
