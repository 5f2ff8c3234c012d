// Request bodies as clients post them, read the ways the server reads them: as a tree, and
// decoded into every record a handler fills. Parsing refuses or accepts without crashing; the raw
// text of a value is the input's own bytes; what parses writes out as JSON that parses back to
// the same text; a body decodes the same straight from text as from its parsed tree; a document
// read in place through cursors sees that same tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"

namespace {

namespace json = lib::json;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The parse keeps the root value's text from the input; every node's raw text lies inside it.
void checkRaw(const json::Node& n, const std::string& source) {
  check(n.source != nullptr && *n.source == source);
  check(n.raw.data() >= source.data() &&
        n.raw.data() + n.raw.size() <= source.data() + source.size());
  check(!n.raw.empty() && !isSpace(n.raw.front()) && !isSpace(n.raw.back()));
  for (const auto& item : n.items)
    checkRaw(item, source);
  for (const auto& m : n.members)
    checkRaw(m.value, source);
}

// A document read in place sees the same tree as the nodes, text for text.
void checkCursor(const json::Node& n, const json::Cursor& c) {
  check(c.kind() == n.kind && c.raw() == n.raw);
  if (n.kind == json::Node::Kind::String) check(c.string() == n.string);
  if (n.kind == json::Node::Kind::Number && c.int64()) check(c.float64().has_value());
  std::size_t children = n.kind == json::Node::Kind::Array ? n.items.size() : n.members.size();
  check(c.size() ==
        (n.kind == json::Node::Kind::Array || n.kind == json::Node::Kind::Object ? children : 0));
  if (children == 0) return;
  std::string scratch;
  json::Cursor child = c.first();
  for (std::size_t i = 0; i < children; ++i) {
    if (n.kind == json::Node::Kind::Array) {
      checkCursor(n.items[i], child);
      child = child.next();
    } else {
      check(child.key(scratch) == n.members[i].key);
      checkCursor(n.members[i].value, child.value());
      child = child.value().next();
    }
  }
}

// Numbers stay as written, so writing is exact.
json::Value toValue(const json::Node& n) {
  switch (n.kind) {
    case json::Node::Kind::Null:
      return nullptr;
    case json::Node::Kind::Bool:
      return n.boolean;
    case json::Node::Kind::Number:
      return json::Raw{std::string(n.raw)};
    case json::Node::Kind::String:
      return n.string;
    case json::Node::Kind::Array: {
      json::Array a;
      for (const auto& item : n.items)
        a.push_back(toValue(item));
      return a;
    }
    case json::Node::Kind::Object: {
      json::Object o;
      for (const auto& m : n.members)
        o.insert_or_assign(m.key, toValue(m.value));
      return o;
    }
  }
  std::abort();
}

bool inInput(std::string_view input, const std::string& raw) {
  return input.find(raw) != std::string_view::npos;
}

// The request records, field for field as the handlers declare them.
struct Records {
  std::int64_t userID = 0;                   // POST /debug/session
  std::string token;                         // POST /api/invite
  std::string email, username, inviteToken;  // register and login begin
  std::string txnID;                         // finish
  std::optional<json::Raw> response;
  std::string totpEmail, code, totpInvite;  // code setup and login
  std::string demo;                         // telemetry
  std::optional<json::Raw> schema;
  std::vector<std::vector<double>> hist;
  std::vector<json::Raw> events;
  std::vector<bool> ok;

  void decodeAll(
      const std::function<lib::Status(const std::function<void(json::Fields&)>&)>& decode) {
    ok.push_back(decode([&](json::Fields& f) { f.field("user_id", userID); }).has_value());
    ok.push_back(decode([&](json::Fields& f) { f.field("token", token); }).has_value());
    ok.push_back(decode([&](json::Fields& f) {
                   f.field("email", email);
                   f.field("username", username);
                   f.field("invite_token", inviteToken);
                 }).has_value());
    ok.push_back(decode([&](json::Fields& f) {
                   f.field("txn_id", txnID);
                   f.field("response", response);
                   f.field("invite_token", inviteToken);
                 }).has_value());
    ok.push_back(decode([&](json::Fields& f) {
                   f.field("email", totpEmail);
                   f.field("code", code);
                   f.field("invite_token", totpInvite);
                 }).has_value());
    ok.push_back(decode([&](json::Fields& f) {
                   f.field("demo", demo);
                   f.field("schema", schema);
                   f.field("hist", hist);
                   f.field("events", events);
                 }).has_value());
  }

  bool operator==(const Records& o) const {
    auto same = [](const std::optional<json::Raw>& a, const std::optional<json::Raw>& b) {
      return a.has_value() == b.has_value() && (!a || a->text == b->text);
    };
    if (events.size() != o.events.size()) return false;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].text != o.events[i].text) return false;
    }
    return userID == o.userID && token == o.token && email == o.email && username == o.username &&
           inviteToken == o.inviteToken && txnID == o.txnID && same(response, o.response) &&
           totpEmail == o.totpEmail && code == o.code && totpInvite == o.totpInvite &&
           demo == o.demo && same(schema, o.schema) && hist == o.hist && ok == o.ok;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::size_t consumed = 0;
  auto first = json::parseFirst(input, &consumed);
  auto whole = json::parse(input);
  if (whole) check(first.has_value());
  if (first) {
    check(consumed <= input.size());
    check(first->source != nullptr && first->raw == *first->source);
    check(input.substr(0, consumed).ends_with(*first->source));
    checkRaw(*first, *first->source);
    std::string_view rest = input.substr(consumed);
    bool onlySpace = true;
    for (char c : rest)
      onlySpace = onlySpace && isSpace(c);
    check(whole.has_value() == onlySpace);

    auto doc = json::Document::parseFirst(input);
    check(doc.has_value());
    checkCursor(*first, doc->root());

    auto text = json::write(toValue(*first));
    check(text.has_value());
    auto again = json::parse(*text);
    check(again.has_value());
    auto twice = json::write(toValue(*again));
    check(twice && *twice == *text);
  }

  if (!first) check(!json::Document::parseFirst(input));

  Records fromText, fromNode;
  fromText.decodeAll([&](const auto& declare) { return json::decode(input, declare); });
  if (fromText.response) check(inInput(input, fromText.response->text));
  if (fromText.schema) check(inInput(input, fromText.schema->text));
  for (const auto& e : fromText.events)
    check(inInput(input, e.text));
  if (first) {
    fromNode.decodeAll([&](const auto& declare) { return json::decodeNode(*first, declare); });
    check(fromNode == fromText);
  }
  return 0;
}
