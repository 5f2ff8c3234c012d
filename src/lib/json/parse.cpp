// Reading: the parser that checks JSON text and records it in compact form, the cursors that
// read that form in place, and the nodes built from it.

#include "lib/json/json.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/parsed.hpp"
#include "lib/text/utf8.hpp"

namespace lib::json {

namespace {

using detail::Entry;
using detail::isDigit;

// These are the four bytes JSON allows between tokens. The standard isspace would also accept
// vertical tab and form feed, which must fail here.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names a byte for an error message: printable ASCII is shown in quotes, anything else in hex, so
// a newline reads "byte 0x0a". The unsigned cast keeps bytes from 0x80 up from becoming negative
// table indexes.
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "byte 0x";
  s += kHex[u >> 4];
  s += kHex[u & 0xF];
  return s;
}

// A recursive descent over the text that appends one entry per value or key, each parent before
// its children. For {"a":[1,2]} the entries are 0 the object, 1 the key, 2 the array, 3 and 4 the
// numbers; the object and the array both have next 5, the key has 2. Cursors and Builder walk this
// layout by index alone, so its order must not change.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Entry>& entries) : s_(text), entries_(entries) {}

  // Parses one value and leaves pos_ just past it. The depth passed in is the number of containers
  // already open; only arrays and objects add one.
  Status value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    const std::size_t start = pos_;
    const std::size_t index = entries_.size();
    // The slot is taken before any child is parsed, so that the parent comes first. It is filled
    // in later by index, because children may grow the vector and move its elements.
    entries_.push_back({});
    Node::Kind kind = Node::Kind::Null;
    std::uint32_t count = 0;
    bool escaped = false;
    Status st;
    switch (s_[pos_]) {
      case '{':
        kind = Node::Kind::Object;
        st = object(depth + 1, count);
        break;
      case '[':
        kind = Node::Kind::Array;
        st = array(depth + 1, count);
        break;
      case '"':
        kind = Node::Kind::String;
        st = string(escaped);
        break;
      case 't':
        kind = Node::Kind::Bool;
        st = literal("true");
        break;
      case 'f':
        kind = Node::Kind::Bool;
        st = literal("false");
        break;
      case 'n':
        st = literal("null");
        break;
      default:
        if (s_[pos_] == '-' || isDigit(s_[pos_])) {
          kind = Node::Kind::Number;
          st = number();
        } else {
          st = invalid("looking for beginning of value");
        }
    }
    if (!st) return st;
    // By now every descendant has been appended, so the current entry count is the index of
    // whatever follows this whole subtree. That becomes next, which lets a reader skip a container
    // without visiting its contents.
    entries_[index] = {static_cast<std::uint32_t>(start),
                       static_cast<std::uint32_t>(pos_ - start),
                       static_cast<std::uint32_t>(entries_.size()),
                       count,
                       kind,
                       escaped};
    return {};
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_]))
      ++pos_;
  }
  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  // Reads the byte at pos_, so callers must first rule out the end of input and report eof() there
  // instead.
  std::unexpected<Error> invalid(std::string_view context) const {
    return fail("json: invalid character " + describe(s_[pos_]) + " " + std::string(context) +
                " at offset " + std::to_string(pos_));
  }

 private:
  static std::unexpected<Error> eof() { return fail("json: unexpected end of JSON input"); }

  Status object(int depth, std::uint32_t& count) {
    // The outermost container has depth 1, so 512 nested containers pass and the 513th fails
    // before anything inside it is read.
    if (depth > kMaxDepth) return fail("json: exceeded max depth");
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      // Also refuses a trailing comma: after "," the loop comes back here, and "}" is not a quote.
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      // A key goes through value() like any string and so gets an entry of its own, directly
      // before the entry of its value. The quote check above guarantees that it is a string.
      if (auto st = value(depth); !st) return st;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      if (auto st = value(depth); !st) return st;
      // Counts pairs, not entries: an object with count 2 has four direct child entries, two keys
      // and two values.
      ++count;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return invalid("after object key:value pair");
    }
  }

  Status array(int depth, std::uint32_t& count) {
    if (depth > kMaxDepth) return fail("json: exceeded max depth");
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      // In "[1,]" the value after the comma starts at "]", which value() rejects, so trailing
      // commas fail here without a separate check.
      if (auto st = value(depth); !st) return st;
      ++count;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return invalid("after array element");
    }
  }

  Status literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != c) return invalid("in literal " + std::string(word));
      ++pos_;
    }
    return {};
  }

  // Demands at least one digit, which is what makes "-", "1." and "1e+" fail.
  Status digits() {
    if (pos_ >= s_.size()) return eof();
    if (!isDigit(s_[pos_])) return invalid("in numeric literal");
    while (pos_ < s_.size() && isDigit(s_[pos_]))
      ++pos_;
    return {};
  }

  // The grammar is greedy: a number ends at the first byte that cannot continue it, and that byte
  // is left for the caller (so "01" is the number 0 followed by "1").
  Status number() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (auto st = digits(); !st) {
      return st;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (auto st = digits(); !st) return st;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (auto st = digits(); !st) return st;
    }
    return {};
  }

  // Checks a string literal; its text is produced later, by unquote, only when asked for.
  Status string(bool& escaped) {
    ++pos_;  // opening quote
    for (;;) {
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        // Plain ASCII is skipped in this tight loop; only a quote, an escape, a control byte or
        // the start of a multi-byte sequence needs the checks below.
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      if (pos_ >= s_.size()) return eof();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return invalid("in string literal");
      if (c >= 0x80) {
        char32_t r = 0;
        const std::size_t n = lib::text::decodeRune(s_, pos_, r);
        if (n == 0) return fail("json: invalid UTF-8 in string at offset " + std::to_string(pos_));
        pos_ += n;
        continue;
      }
      // Stays set for the rest of the literal. A string without escapes can then be read as a
      // plain slice of the source.
      escaped = true;
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      switch (s_[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          continue;
        case 'u':
          ++pos_;
          for (int k = 0; k < 4; ++k, ++pos_) {
            if (pos_ >= s_.size()) return eof();
            if (hexValue(s_[pos_]) < 0) return invalid("in \\u hexadecimal character escape");
          }
          continue;
        default:
          return invalid("in string escape code");
      }
    }
  }

  std::string_view s_;
  std::vector<Entry>& entries_;
  std::size_t pos_ = 0;
};

// Reads four hex digits at p, or gives -1 if there are too few or one is not hex. No real code
// unit is negative, so -1 also fails the low surrogate range test in unquote.
long hex4(std::string_view s, std::size_t p) {
  if (p + 4 > s.size()) return -1;
  long r = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hexValue(s[p + k]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// The text of a string literal that the parser has checked (quotes included in raw).
std::string unquote(std::string_view raw, bool escaped) {
  const std::string_view s = raw.substr(1, raw.size() - 2);
  if (!escaped) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto next = s.find('\\', i);
    if (next == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, next - i));
    i = next + 1;
    // Safe to read without a bounds check because the parser accepts a backslash only when a valid
    // escape follows it.
    const char c = s[i++];
    switch (c) {
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:  // '"', '\\', '/'
        out.push_back(c);
        continue;
    }
    long r = hex4(s, i);
    i += 4;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate followed by an escaped low one makes a pair; anything else is a lone
      // surrogate, replaced (and what follows is read on its own).
      long lo = -1;
      if (r < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') lo = hex4(s, i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      } else {
        r = 0xFFFD;
      }
    }
    lib::text::appendRune(out, static_cast<char32_t>(r));
  }
  return out;
}

// Builds the node for entries[i]; raw views point into source, which holds the text from offset
// base on.
struct Builder {
  const std::vector<Entry>& entries;
  std::string_view text;
  const std::shared_ptr<const std::string>& source;
  std::uint32_t base;

  void build(std::uint32_t i, Node& n) const {
    const Entry& e = entries[i];
    n.kind = e.kind;
    // Entry offsets count from the start of the parsed text, while source begins at base. With
    // text "  [1,2]" base is 2, so the item 1 at offset 3 is found at offset 1 of source.
    n.raw = std::string_view(source->data() + (e.begin - base), e.size);
    n.source = source;
    switch (e.kind) {
      case Node::Kind::Bool:
        n.boolean = n.raw[0] == 't';
        break;
      case Node::Kind::String:
        n.string = unquote(n.raw, e.escaped);
        break;
      case Node::Kind::Array: {
        n.items.resize(e.count);
        std::uint32_t j = i + 1;
        // The items are sized beforehand and filled in place. Following next steps over nested
        // contents, so j lands only on direct children.
        for (auto& item : n.items) {
          build(j, item);
          j = entries[j].next;
        }
        break;
      }
      case Node::Kind::Object: {
        n.members.resize(e.count);
        std::uint32_t j = i + 1;
        for (auto& [key, value] : n.members) {
          const Entry& k = entries[j];
          key = unquote(text.substr(k.begin, k.size), k.escaped);
          build(j + 1, value);
          // The key sits at j and its value at j + 1, so the next key is found through the value's
          // next.
          j = entries[j + 1].next;
        }
        break;
      }
      default:
        break;
    }
  }
};

}  // namespace

namespace detail {

// The vector must come in empty, since the root is expected at index 0. After a failure it may
// hold unfilled entries and must not be read.
Result<std::size_t> parseEntries(std::string_view text, std::vector<Entry>& entries, bool whole) {
  // Entries store offsets and sizes in 32 bits, so longer text would be silently truncated.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail("json: input too large");
  // Values lie at least two bytes apart ("[1,1]"), so this is enough; pages that stay
  // unused are never touched.
  entries.reserve(text.size() / 2 + 2);
  Parser p(text, entries);
  if (auto st = p.value(0); !st) return fail(st.error());
  // Taken before trailing space is skipped, so the caller gets the offset just past the value: 3
  // for "  5 x".
  const std::size_t end = p.pos();
  if (whole) {
    p.skipSpace();
    if (!p.atEnd()) return fail(p.invalid("after top-level value").error());
  }
  return end;
}

}  // namespace detail

namespace {

Result<Node> parseImpl(std::string_view text, std::size_t* consumed, bool whole) {
  std::vector<Entry> entries;
  auto end = detail::parseEntries(text, entries, whole);
  if (!end) return fail(end.error());
  const Entry& root = entries[0];
  // Copies only the root value's bytes, once. Every node shares this string, so the result does
  // not depend on the caller's text staying alive.
  auto source = std::make_shared<const std::string>(text.substr(root.begin, root.size));
  Node node;
  Builder{entries, text, source, root.begin}.build(0, node);
  if (consumed != nullptr) *consumed = *end;
  return node;
}

}  // namespace

Node::Kind Cursor::kind() const {
  return detail::Access::entry(*this).kind;
}

std::string_view Cursor::raw() const {
  const Entry& e = detail::Access::entry(*this);
  return parsed_->text.substr(e.begin, e.size);
}

std::size_t Cursor::size() const {
  return detail::Access::entry(*this).count;
}

Cursor Cursor::first() const {
  return {parsed_, index_ + 1};
}

// Does not check for a last sibling: past the final child it gives the entry after the parent, or
// an index beyond the entries. Loops must therefore be bounded by size().
Cursor Cursor::next() const {
  return {parsed_, detail::Access::entry(*this).next};
}

std::string Cursor::string() const {
  return unquote(raw(), detail::Access::entry(*this).escaped);
}

// The result points into the parsed text, or into scratch when the key has escapes; in that case
// it holds only until scratch is changed or destroyed.
std::string_view Cursor::key(std::string& scratch) const {
  const auto r = raw();
  if (!detail::Access::entry(*this).escaped) return r.substr(1, r.size() - 2);
  scratch = unquote(r, true);
  return scratch;
}

// Looks only at the first byte and does not check the kind, so call it for Bool values.
bool Cursor::boolean() const {
  return raw()[0] == 't';
}

// Only this value's subtree is built. The nodes hold the shared source themselves and so remain
// valid after the parse is gone.
Node Cursor::node() const {
  const auto& source = parsed_->shared();
  Node n;
  Builder{parsed_->entries, parsed_->text, source, parsed_->entries[0].begin}.build(index_, n);
  return n;
}

Result<Node> parseFirst(std::string_view text, std::size_t* consumed) {
  return parseImpl(text, consumed, false);
}

Result<Node> parse(std::string_view text) {
  return parseImpl(text, nullptr, true);
}

Document::Document(std::unique_ptr<detail::Parsed> parsed) : parsed_(std::move(parsed)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// The destructor and moves are defaulted here because unique_ptr needs the full definition of
// Parsed to delete it, and the header only declares that type.
Document::~Document() = default;

Result<Document> Document::parseFirst(std::string_view text) {
  // Cursors keep a pointer to the Parsed, so it lives on the heap: moving the Document leaves its
  // address, and existing cursors, intact.
  auto parsed = std::make_unique<detail::Parsed>(detail::Parsed{text, {}, nullptr});
  if (auto end = detail::parseEntries(text, parsed->entries, false); !end) {
    return fail(end.error());
  }
  return Document(std::move(parsed));
}

Cursor Document::root() const {
  return detail::Access::at(*parsed_, 0);
}

}  // namespace lib::json
