#pragma once

// The compact form of a parse, shared by the parser that makes it and the cursors and decoders
// that read it. Only this folder's sources include it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/json/json.hpp"

namespace lib::json::detail {

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The compact form of a parse: one entry per value (object keys included) in document order, a
// container's children right after it. About 20 bytes a value, where a Node costs six times that;
// records decode straight from it and nodes are built from it with exact sizes.
struct Entry {
  std::uint32_t begin;  // offset of the raw text in the parsed text
  std::uint32_t size;   // length of the raw text
  std::uint32_t next;   // index just past this value's subtree
  std::uint32_t count;  // items of an array, members of an object
  Node::Kind kind;
  bool escaped;  // a string with backslash escapes
};

// A parse in compact form and, once a cursor builds a node, the shared copy of the value's text.
struct Parsed {
  std::string_view text;
  std::vector<Entry> entries;
  mutable std::shared_ptr<const std::string> source;

  const std::shared_ptr<const std::string>& shared() const {
    if (!source)
      source = std::make_shared<const std::string>(text.substr(entries[0].begin, entries[0].size));
    return source;
  }
};

struct Access {
  static Cursor at(const Parsed& parsed, std::uint32_t index) { return {&parsed, index}; }
  static const Entry& entry(const Cursor& c) { return c.parsed_->entries[c.index_]; }
};

// Parses the first value of text into entries; on success returns the offset just past it. With
// whole set, only white space may follow it.
Result<std::size_t> parseEntries(std::string_view text, std::vector<Entry>& entries, bool whole);

}  // namespace lib::json::detail
