#pragma once

// JSON writing (compact, members sorted by key, HTML-safe escapes, shortest round-trip numbers)
// and reading into records the way JSON APIs conventionally decode.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/errors/errors.hpp"

namespace lib::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // byte order of keys

// Pre-encoded JSON text, written as it stands.
struct Raw {
  std::string text;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, Array, Object, Raw>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Raw r) : v_(std::move(r)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

 private:
  Storage v_;
};

// Compact text, no trailing newline. "<", ">", "&", U+2028 and U+2029 are escaped as \u003c,
// \u003e, \u0026, \u2028, \u2029; invalid UTF-8 becomes U+FFFD. Doubles in shortest round-trip
// form (3, 0.5, 1e+21, 1e-07); NaN and infinities fail.
Result<std::string> write(const Value& v);
// Appends one JSON string literal (with the same escaping) to out.
void appendString(std::string& out, std::string_view s);

// ----- reading -----

// A parsed value with the exact source text it came from.
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string string;  // decoded, for String
  std::string raw;     // the source text of the value, byte for byte
  std::vector<Node> items;                              // Array
  std::vector<std::pair<std::string, Node>> members;    // Object, in source order
};

// Parses the first JSON value of text, like a streaming decoder: leading white space skipped,
// anything after the value left unread. Empty input, malformed JSON or invalid UTF-8 fail.
Result<Node> parseFirst(std::string_view text);
// The whole text must be one value, with only white space around it.
Result<Node> parse(std::string_view text);

// Declares the members of a record to decode. Keys match exactly first, then ignoring case;
// unknown keys are ignored; null leaves a field as it was; a value of the wrong type, a fraction
// or out-of-range number for an integer field fails the decode.
class Fields {
 public:
  void field(std::string_view key, std::string& out);
  void field(std::string_view key, bool& out);
  void field(std::string_view key, std::int64_t& out);
  void field(std::string_view key, std::int32_t& out);
  void field(std::string_view key, std::uint32_t& out);
  void field(std::string_view key, double& out);
  void field(std::string_view key, std::vector<std::string>& out);
  // Any value, kept as its node (raw text included). Null sets it too.
  void field(std::string_view key, std::optional<Node>& out);
  // A nested object decoded by fn.
  void object(std::string_view key, std::function<void(Fields&)> fn);

  struct Binding {
    std::string key;
    std::function<Status(const Node&)> assign;
  };
  std::vector<Binding> bindings;
};

// Decodes the first value of text (an object) into the declared fields.
Status decode(std::string_view text, const std::function<void(Fields&)>& declare);
Status decodeNode(const Node& node, const std::function<void(Fields&)>& declare);

}  // namespace lib::json
