// Decoding the browser's PublicKeyCredential JSON, repeated members refused and binary members
// taken as base64url with or without padding. Pure; any thread.
#include "lib/webauthn/response.hpp"

#include <set>

#include "lib/json/json.hpp"
#include "lib/webauthn/encoding.hpp"
#include "lib/webauthn/errors.hpp"

namespace lib::webauthn {
namespace {

using Node = lib::json::Node;
using Kind = lib::json::Node::Kind;

// Members of an object by name; a repeated name is refused.
class Members {
 public:
  // Reads the whole member list before handing out a view, so that get can stop at the first match
  // knowing there is no second. The result keeps a pointer to node and copies nothing: the parsed
  // tree must outlive it.
  static Result<Members> of(const Node& node, std::string_view what) {
    if (node.kind != Kind::Object) return lib::fail(std::string(what) + " is not an object");
    Members m;
    std::set<std::string_view> seen;
    for (const auto& [name, value] : node.members) {
      if (!seen.insert(name).second) {
        // At most 32 bytes of the name are quoted, so a huge one cannot swell the error text.
        return lib::fail(std::string(what) + " repeats member \"" + name.substr(0, 32) + "\"");
      }
    }
    m.node_ = &node;
    return m;
  }

  // Absent and null both read as absent.
  const Node* get(std::string_view name) const {
    for (const auto& [n, value] : node_->members) {
      if (n == name) return value.kind == Kind::Null ? nullptr : &value;
    }
    return nullptr;
  }

 private:
  // Set by of() before it returns, which is why get dereferences it without a check.
  const Node* node_ = nullptr;
};

// For members that must be there: absent or null, not a string, undecodable and empty are refused
// in turn, each naming the member. A caller that gets a value therefore holds at least one byte.
Result<std::string> requiredBinary(const Members& m, std::string_view name) {
  const Node* n = m.get(name);
  if (!n) return lib::fail("missing " + std::string(name));
  if (n->kind != Kind::String) return lib::fail(std::string(name) + " is not a string");
  auto bytes = encoding::base64UrlDecode(n->string);
  if (!bytes) return lib::fail(std::string(name) + " is not base64url");
  if (bytes->empty()) return lib::fail(std::string(name) + " is empty");
  return *bytes;
}

// What parseCommon hands to both parsers. attachment stays empty when the browser sent none.
struct Common {
  std::string id;
  std::string attachment;
  ClientData clientData;
};

// The members both kinds of response share; `response` receives the inner object.
Result<Common> parseCommon(const Node& root, const Node*& response) {
  auto top = Members::of(root, "credential");
  if (!top) return lib::fail(top.error());
  Common c;
  auto id = requiredBinary(*top, "id");
  if (!id) return lib::fail(id.error());
  auto rawId = requiredBinary(*top, "rawId");
  if (!rawId) return lib::fail(rawId.error());
  // Compared as bytes after decoding, so a difference in padding does not matter: "AQ" and "AQ=="
  // are both the single byte 0x01.
  if (*id != *rawId) return lib::fail("id and rawId differ");
  c.id = std::move(*id);

  const Node* type = top->get("type");
  if (!type || type->kind != Kind::String || type->string != "public-key") {
    return lib::fail("type is not \"public-key\"");
  }
  // Optional, and null counts as absent through get. Only the kind is checked; the text is passed
  // on as it came.
  if (const Node* a = top->get("authenticatorAttachment")) {
    if (a->kind != Kind::String) return lib::fail("authenticatorAttachment is not a string");
    c.attachment = a->string;
  }
  // Only the shape is checked here: the extension results are not carried into Common.
  if (const Node* ext = top->get("clientExtensionResults"); ext && ext->kind != Kind::Object) {
    return lib::fail("clientExtensionResults is not an object");
  }
  // Points into root, so it is good only while the caller keeps root. A failure further down
  // leaves it set, so callers must go by the returned Result and not by this pointer.
  response = top->get("response");
  if (!response) return lib::fail("missing response");
  auto inner = Members::of(*response, "response");
  if (!inner) return lib::fail(inner.error());
  auto cdj = requiredBinary(*inner, "clientDataJSON");
  if (!cdj) return lib::fail(cdj.error());
  auto cd = parseClientData(*cdj);
  if (!cd) return lib::fail(cd.error());
  c.clientData = std::move(*cd);
  return c;
}

}  // namespace

Result<CredentialCreationResponse> parseCredentialCreationResponse(std::string_view json) {
  // Failures below leave through this lambda, so each gets the same prefix and passes through
  // malformed(). Only the text of the inner error goes on, not its kind.
  auto fail = [](const lib::Error& e) {
    return lib::fail(lib::wrap("parse registration response", malformed(e.text())));
  };
  // Must stay alive to the end of the function: response and inner both point into this tree.
  auto root = lib::json::parse(json);
  if (!root) return fail(root.error());
  const Node* response = nullptr;
  auto common = parseCommon(*root, response);
  if (!common) return fail(common.error());
  // Needs no check of its own: parseCommon has already built Members from this same node, so it
  // cannot fail here.
  auto inner = Members::of(*response, "response");
  auto attObj = requiredBinary(*inner, "attestationObject");
  if (!attObj) return fail(attObj.error());
  auto obj = parseAttestationObject(*attObj);
  if (!obj) return fail(obj.error());

  CredentialCreationResponse out;
  out.id = std::move(common->id);
  out.authenticatorAttachment = std::move(common->attachment);
  out.clientData = std::move(common->clientData);
  out.attestationObject = std::move(*obj);
  // Optional: an absent, null or empty list leaves out.transports empty. Names are kept in the
  // order sent and not compared with a known set.
  if (const Node* t = inner->get("transports")) {
    if (t->kind != Kind::Array) return fail(lib::Error("transports is not an array"));
    for (const auto& item : t->items) {
      if (item.kind != Kind::String) return fail(lib::Error("transport is not a string"));
      out.transports.push_back(item.string);
    }
  }
  return out;
}

Result<CredentialAssertionResponse> parseCredentialRequestResponse(std::string_view json) {
  // The counterpart of the lambda in the registration parser, differing only in the prefix, which
  // tells the two ceremonies apart in an error.
  auto fail = [](const lib::Error& e) {
    return lib::fail(lib::wrap("parse login response", malformed(e.text())));
  };
  auto root = lib::json::parse(json);
  if (!root) return fail(root.error());
  const Node* response = nullptr;
  auto common = parseCommon(*root, response);
  if (!common) return fail(common.error());
  auto inner = Members::of(*response, "response");
  auto authData = requiredBinary(*inner, "authenticatorData");
  if (!authData) return fail(authData.error());
  auto ad = parseAuthenticatorData(*authData);
  if (!ad) return fail(ad.error());
  // Only decoded here. Whether it fits the key is settled later, when the relying party verifies
  // the assertion.
  auto sig = requiredBinary(*inner, "signature");
  if (!sig) return fail(sig.error());

  CredentialAssertionResponse out;
  out.id = std::move(common->id);
  out.authenticatorAttachment = std::move(common->attachment);
  out.clientData = std::move(common->clientData);
  out.authenticatorData = std::move(*ad);
  out.signature = std::move(*sig);
  // Does not go through requiredBinary because a sign-in may lack a handle, though one that is
  // present must still be well formed.
  if (const Node* uh = inner->get("userHandle")) {
    if (uh->kind != Kind::String) return fail(lib::Error("userHandle is not a string"));
    auto bytes = encoding::base64UrlDecode(uh->string);
    if (!bytes) return fail(lib::Error("userHandle is not base64url"));
    // An empty handle stays nullopt, so a presence check alone tells whether the response names a
    // user.
    if (!bytes->empty()) out.userHandle = std::move(*bytes);
  }
  return out;
}

}  // namespace lib::webauthn
