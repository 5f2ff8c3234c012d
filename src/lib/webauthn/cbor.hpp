#pragma once

// A strict CBOR (RFC 8949) decoder for the subset WebAuthn uses: unsigned and negative integers,
// byte and text strings, arrays, maps, false, true and null. Definite lengths only, shortest-form
// heads only, no tags or floats, text must be UTF-8, map keys must be integers or text and must
// not repeat. Nesting, item counts and sizes are capped so hostile input stays cheap.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace lib::webauthn::cbor {

inline constexpr int kMaxDepth = 16;
inline constexpr std::size_t kMaxItems = 4096;  // in one decode, all levels together

enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null };

struct Entry;

struct Value {
  Type type = Type::Null;
  std::uint64_t number = 0;  // Unsigned: the value; Negative: n, standing for -1 - n
  bool boolean = false;
  std::string bytes;           // Bytes and Text
  std::vector<Value> items;    // Array
  std::vector<Entry> entries;  // Map, in encoded order
  std::size_t offset = 0;      // where the encoded item starts in the decoded input
  std::size_t size = 0;        // its encoded length

  // The integer value when it fits an int64 (Unsigned or Negative), else nothing.
  std::optional<std::int64_t> integer() const;
  bool isText(std::string_view s) const { return type == Type::Text && bytes == s; }
  // Map lookups; nullptr when absent or when this is not a map.
  const Value* find(std::string_view textKey) const;
  const Value* find(std::int64_t intKey) const;
};

struct Entry {
  Value key;
  Value value;
};

// Exactly one item that spans all of data.
Result<Value> decode(std::string_view data);
// The first item of data; consumed receives its encoded length. Bytes after it are left alone.
Result<Value> decodeFirst(std::string_view data, std::size_t& consumed);

}  // namespace lib::webauthn::cbor
