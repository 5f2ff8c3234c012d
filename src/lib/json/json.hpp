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
// form (3, 0.5, 1e+21, 1e-7); NaN and infinities fail. Raw text is copied as it stands (empty
// Raw is null).
Result<std::string> write(const Value& v);
// Appends the text of v to out. With escapeHtml false, "<", ">" and "&" stay as they are (the
// log line form). On failure out may hold a partial value.
Status appendValue(std::string& out, const Value& v, bool escapeHtml = true);
// Appends one JSON string literal (with the same escaping) to out.
void appendString(std::string& out, std::string_view s, bool escapeHtml = true);

// ----- reading -----

// Nesting deeper than this (arrays and objects) is refused, so hostile input cannot exhaust the
// stack.
inline constexpr int kMaxDepth = 512;

struct Member;

// A parsed value with the exact source text it came from.
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string string;  // decoded, for String
  // The source text of the value, byte for byte (a number as written: "1.50", "1e2"). It points
  // into `source`, which every node of a parse shares, so copies of a node stay valid on their
  // own and nesting costs no copying.
  std::string_view raw;
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in source order
  std::shared_ptr<const std::string> source;
};

// One object member. A named struct rather than a pair, so Node's own member list is declared
// while Node is still incomplete (which pair does not allow).
struct Member {
  std::string key;
  Node value;
};

// Parses the first JSON value of text, like a streaming decoder: leading white space skipped,
// anything after the value left unread (consumed, when given, receives the offset just past the
// value). Empty input, malformed JSON or invalid UTF-8 fail.
Result<Node> parseFirst(std::string_view text, std::size_t* consumed = nullptr);
// The whole text must be one value, with only white space around it.
Result<Node> parse(std::string_view text);

class Fields;
namespace detail {
struct Parsed;
struct Access;
}  // namespace detail

// A value of a parse, read in place: nothing is copied or built until asked for. Valid while the
// parse lives (a Document, or the decode call that handed it out) and the text that was parsed.
class Cursor {
 public:
  Node::Kind kind() const;
  // The value's source text, byte for byte.
  std::string_view raw() const;
  // Items of an array, members of an object; 0 for anything else.
  std::size_t size() const;
  // The first child: an array's first item, or an object's first member key (its value follows
  // as value()). Only for a non-empty array or object.
  Cursor first() const;
  // The value that follows this one and everything in it: the next item of its array, or after a
  // member's value the next key.
  Cursor next() const;
  // The value of a member key.
  Cursor value() const { return {parsed_, index_ + 1}; }
  // A string's decoded text; for a key, the text without copying when it has no escapes.
  std::string string() const;
  std::string_view key(std::string& scratch) const;
  bool boolean() const;
  // A number written as an integer (no fraction, no exponent) within the signed 64-bit range.
  std::optional<std::int64_t> int64() const;
  // A number read as a float64 field reads it: too small rounds to zero, too large fails.
  std::optional<double> float64() const;
  Node node() const;

 private:
  friend struct detail::Access;
  Cursor(const detail::Parsed* parsed, std::uint32_t index) : parsed_(parsed), index_(index) {}
  const detail::Parsed* parsed_;
  std::uint32_t index_;
};

// Declares the members of a record to decode. Keys match exactly first, then ignoring case;
// members apply in source order, so a later duplicate wins; unknown keys are ignored; null leaves
// a scalar field as it was; a value of the wrong type, or a fraction, exponent or out-of-range
// number for an integer field, is an error. A type error does not stop the decode: the other
// members are still assigned and the first error is returned.
class Fields {
 public:
  void field(std::string_view key, std::string& out);
  void field(std::string_view key, bool& out);
  void field(std::string_view key, std::int64_t& out);
  void field(std::string_view key, std::int32_t& out);
  void field(std::string_view key, std::uint32_t& out);
  void field(std::string_view key, double& out);
  // Like a pointer field: null resets it; any other value first makes it present (0), then
  // assigns it as an int64 field would, so a value of the wrong type leaves it present.
  void field(std::string_view key, std::optional<std::int64_t>& out);
  // Lists: null empties them; an array replaces the elements (a null element keeps the element
  // that was at its index, or the empty value).
  void field(std::string_view key, std::vector<std::string>& out);
  void field(std::string_view key, std::vector<std::vector<double>>& out);
  // Each element kept as its node (a null element is a Null node).
  void field(std::string_view key, std::vector<Node>& out);
  // Any value, kept as its node (raw text included). Null sets it too.
  void field(std::string_view key, std::optional<Node>& out);
  // The same as raw text only: far lighter than nodes (a node costs about 120 bytes a value)
  // when only the text is stored or a value is decoded again later.
  void field(std::string_view key, std::vector<Raw>& out);
  void field(std::string_view key, std::optional<Raw>& out);
  // A nested object decoded by fn.
  void object(std::string_view key, std::function<void(Fields&)> fn);
  // Any value (null included) handed to fn as it is decoded, for a check or a reading of one's
  // own; an error from fn counts as a type error. The cursor lives as long as the parse: keep it
  // only when decoding a Document.
  void field(std::string_view key, std::function<Status(const Cursor&)> fn);

  // Fields read straight from the parse's compact form, so only the values kept as nodes are
  // ever built as nodes.
  struct Binding {
    std::string key;
    std::function<Status(const Cursor&)> assign;
  };
  std::vector<Binding> bindings;
};

// Decodes the first value of text (an object, or null which changes nothing) into the declared
// fields; anything after that value is not read. Malformed JSON changes nothing.
Status decode(std::string_view text, const std::function<void(Fields&)>& declare);
// Decodes a parsed node (read again from its raw text, so it must come from parse/parseFirst).
Status decodeNode(const Node& node, const std::function<void(Fields&)>& declare);
// Decodes a value of a parse in place.
Status decode(const Cursor& value, const std::function<void(Fields&)>& declare);

// A parse kept in its compact form, about 20 bytes a value where nodes cost about 120: for large
// input read in place through cursors, or decoded into fields that keep cursors. It reads the
// text it was made from, which must outlive it.
class Document {
 public:
  // The first value of text, as decode reads it: anything after it is not read.
  static Result<Document> parseFirst(std::string_view text);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Cursor root() const;
  // decode(root(), declare).
  Status decode(const std::function<void(Fields&)>& declare) const;

 private:
  explicit Document(std::unique_ptr<detail::Parsed> parsed);
  std::unique_ptr<detail::Parsed> parsed_;
};

}  // namespace lib::json
