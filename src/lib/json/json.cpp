/*
 * Reads and writes JSON. Parser checks the grammar in one pass and appends an Entry per value to a
 * flat vector; cursors walk that vector by index, Builder turns it into Node trees, and
 * applyFields hands object members to the bindings declared in a Fields. Entries hold offsets, so
 * the parsed text must outlive a Parsed, its cursors and a Document, while a Node shares ownership
 * of a copy. Strings are checked during the parse and unescaped later, so unquote relies on a
 * literal the parser accepted. Writing runs the other way, from a Value through appendImpl into a
 * string.
 */
#include "lib/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "lib/text/utf8.hpp"

namespace lib::json {

namespace detail {

// The compact form of a parse: one entry per value (object keys included) in document order, a
// container's children right after it. About 20 bytes a value, where a Node costs six times that;
// records decode straight from it and nodes are built from it with exact sizes.
struct Entry {
  // Offsets are 32 bits wide, which is why parseEntries refuses longer text before any entry is
  // made.
  std::uint32_t begin;  // offset of the raw text in the parsed text
  std::uint32_t size;   // length of the raw text
  // Lets a reader jump over a value without visiting its content. In [1,2] the array is entry 0
  // with next 3, and the two numbers are entries 1 and 2 with next 2 and 3.
  std::uint32_t next;   // index just past this value's subtree
  // An object with one member has count 1 but two entries below it, the key and the value. Scalars
  // keep 0.
  std::uint32_t count;  // items of an array, members of an object
  Node::Kind kind;
  bool escaped;  // a string with backslash escapes
};

}  // namespace detail

namespace {

using detail::Entry;

constexpr char kHex[] = "0123456789abcdef";

// Takes the shortest digits and exponent from the scientific form and lays them out again as a
// plain decimal where the size allows. Returns false, with nothing written, for NaN and the
// infinities, which JSON cannot express.
bool appendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  // The shortest digits that read back to f. (Fixed notation from std::to_chars would print
  // large values exactly, 123456789012345683968, where the shortest form is 123456789012345680000.)
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  int exp10 = 0;
  // from_chars takes a minus sign but no plus, so the plus in 1.5e+03 is stepped over and the
  // minus in 1e-07 is kept.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const double a = std::fabs(f);
  // Plain decimals between 1e-6 and 1e21, exponent form outside, as JavaScript does.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Copies the mantissa, the e and the exponent's sign; the exponent's digits follow separately.
    out.append(sci.substr(0, e + 2));
    // One-digit exponents are not padded: "1e-7", not "1e-07".
    const auto digits = sci.substr(e + 2);
    out.append(digits.size() == 2 && digits[0] == '0' ? digits.substr(1) : digits);
    return true;
  }
  // From here on the sign, the digits and the exponent are handled apart. Zero comes this way as
  // well and prints as 0, or -0 when negative.
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int n = static_cast<int>(digits.size());
  if (exp10 >= 0) {
    // Integer part: the digits, padded with zeros; then any remaining digits as the fraction.
    const int intDigits = exp10 + 1;
    // With digits 15 and exponent 3, four integer digits are wanted, so two zeros are added to
    // give 1500. With digits 12345 and exponent 2, three go before the point and the rest after
    // it, giving 123.45.
    out.append(digits, 0, static_cast<std::size_t>(std::min(n, intDigits)));
    for (int i = n; i < intDigits; ++i)
      out.push_back('0');
    if (n > intDigits) {
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(intDigits));
    }
  } else {
    // The first digit sits -exp10 places after the point, so one zero fewer than that precedes it:
    // digits 123 with exponent -3 give 0.00123.
    out += "0.";
    for (int i = 0; i < -exp10 - 1; ++i)
      out.push_back('0');
    out += digits;
  }
  return true;
}

// Appends v to out, recursing into arrays and objects. The case numbers are the positions of the
// alternatives in the variant behind Value, so reordering those means renumbering here. On failure
// out keeps what was written up to that point.
Status appendImpl(std::string& out, const Value& v, bool html) {
  const auto& st = v.storage();
  switch (st.index()) {
    case 0:
      out += "null";
      return {};
    case 1:
      out += std::get<bool>(st) ? "true" : "false";
      return {};
    case 2: {
      // The longest 64-bit integers take 20 characters, sign included, so to_chars has room.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(st));
      out.append(buf, res.ptr);
      return {};
    }
    case 3: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, std::get<std::uint64_t>(st));
      out.append(buf, res.ptr);
      return {};
    }
    case 4: {
      // appendDouble refuses just the non-finite values, so a failure leaves NaN and the two
      // infinities to tell apart.
      const double d = std::get<double>(st);
      if (appendDouble(out, d)) return {};
      if (std::isnan(d)) return fail("json: unsupported value: NaN");
      return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    }
    case 5:
      appendString(out, std::get<std::string>(st), html);
      return {};
    case 6: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : std::get<Array>(st)) {
        if (!first) out.push_back(',');
        first = false;
        if (auto s = appendImpl(out, item, html); !s) return s;
      }
      out.push_back(']');
      return {};
    }
    case 7: {
      out.push_back('{');
      bool first = true;
      // Members come out in the container's own order, and keys get the same escaping as string
      // values.
      for (const auto& [key, item] : std::get<Object>(st)) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key, html);
        out.push_back(':');
        if (auto s = appendImpl(out, item, html); !s) return s;
      }
      out.push_back('}');
      return {};
    }
    case 8: {
      // Raw text is copied without being parsed or escaped, whatever html says. An empty one is
      // written as null, so the surrounding array or object still has a value in that place.
      const auto& raw = std::get<Raw>(st).text;
      out += raw.empty() ? std::string_view("null") : std::string_view(raw);
      return {};
    }
  }
  return fail("json: unsupported value");
}

// ----- parser -----

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for anything that is not a hex digit; Parser::string and hex4 both test for it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Renders a character for an error message: printable ASCII in quotes, the quote itself with a
// backslash, and anything else by its byte value, so a tab reads byte 0x09.
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  std::string s = "byte 0x";
  s += kHex[u >> 4];
  s += kHex[u & 0xF];
  return s;
}

// Recursive descent over the text with one position, pos_. Each method starts at the first byte of
// its construct and, on success, leaves pos_ just past it. After a failure the entries are
// incomplete and must not be read.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Entry>& entries) : s_(text), entries_(entries) {}

  // Parses one value at any nesting level. Object keys come through here too, after object() has
  // checked for the quote.
  Status value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    const std::size_t start = pos_;
    const std::size_t index = entries_.size();
    // The slot is taken before the children are parsed so that a container precedes its content.
    // It is filled in afterwards by index, because a reference could dangle once the children make
    // the vector grow.
    entries_.push_back({});
    Node::Kind kind = Node::Kind::Null;
    std::uint32_t count = 0;
    bool escaped = false;
    Status st;
    switch (s_[pos_]) {
      case '{':
        kind = Node::Kind::Object;
        // Depth counts open containers: a top-level array or object is at depth 1, and scalars add
        // nothing.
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
    // By now the children have been appended, so the size of entries_ is the index just past this
    // subtree. A scalar ends up with its own index plus one.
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
  // Reads the byte at pos_, so callers must have ruled out the end of the text first.
  std::unexpected<Error> invalid(std::string_view context) const {
    return fail("json: invalid character " + describe(s_[pos_]) + " " + std::string(context) +
                " at offset " + std::to_string(pos_));
  }

 private:
  static std::unexpected<Error> eof() { return fail("json: unexpected end of JSON input"); }

  Status object(int depth, std::uint32_t& count) {
    if (depth > kMaxDepth) return fail("json: exceeded max depth");
    ++pos_;
    skipSpace();
    // An empty object is handled apart because the loop insists on a key each time round. That
    // also makes {"a":1,} an error: after the comma a quote is required and the brace is refused.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      // Writes the key as an ordinary String entry directly before its value, the layout that
      // applyFields and Builder step through.
      if (auto st = value(depth); !st) return st;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      if (auto st = value(depth); !st) return st;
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
    // As with objects, the empty case leaves early, so the loop may demand a value after each
    // comma and [1,] fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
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

  // Compares byte by byte so that the error points at the first wrong character and a cut-off word
  // counts as the end of input. What follows the word is left to the caller.
  Status literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != c) return invalid("in literal " + std::string(word));
      ++pos_;
    }
    return {};
  }

  // Requires at least one digit, which is why 1. and 1e+ are refused.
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
    // A leading zero stands alone as the integer part; only another first digit may be followed by
    // more.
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
      // Runs over plain ASCII without further tests and stops at a quote, a backslash, a control
      // character or a non-ASCII byte, each handled below.
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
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
        // Steps over one whole encoded character; a length of 0 means the bytes are not valid
        // UTF-8 and ends the parse.
        const std::size_t n = lib::text::decodeRune(s_, pos_, r);
        if (n == 0) return fail("json: invalid UTF-8 in string at offset " + std::to_string(pos_));
        pos_ += n;
        continue;
      }
      // Recorded so that later readers can use the bytes between the quotes directly when there
      // was no escape.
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
          // Just the four hex digits are checked here. Whether a surrogate has its partner is
          // settled in unquote, so a lone one passes the parser.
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

// Reads four hex digits at p, or returns -1 when fewer remain or one is not hex.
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
  // Dropping the first and last byte needs both quotes to be present, so raw must be a complete
  // literal.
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
    // A backslash is followed by another byte in any literal the parser accepted, so this read
    // stays inside s.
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

// Parses the first value of text into entries; on success returns the offset just past it.
Result<std::size_t> parseEntries(std::string_view text, std::vector<Entry>& entries, bool whole) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail("json: input too large");
  // Values lie at least two bytes apart ("[1,1]"), so this is enough; pages that stay
  // unused are never touched.
  entries.reserve(text.size() / 2 + 2);
  Parser p(text, entries);
  if (auto st = p.value(0); !st) return fail(st.error());
  // Taken before trailing space is skipped, and counted from the start of text, so leading space
  // is included.
  const std::size_t end = p.pos();
  if (whole) {
    p.skipSpace();
    // When whole is set, nothing but white space may follow the value. Otherwise the rest is left
    // unread for the caller.
    if (!p.atEnd()) return fail(p.invalid("after top-level value").error());
  }
  return end;
}

// Builds the node for entries[i]; raw views point into source, which holds the text from offset
// base on.
struct Builder {
  // The members are references and a view, so a Builder is meant for a single expression while the
  // parse and the source are alive.
  const std::vector<Entry>& entries;
  std::string_view text;
  const std::shared_ptr<const std::string>& source;
  std::uint32_t base;

  void build(std::uint32_t i, Node& n) const {
    const Entry& e = entries[i];
    n.kind = e.kind;
    // Subtracting base turns an offset in the parsed text into one in the copy. With two spaces
    // before [7], the array begins at 2 and the 7 at 3, so the 7 lies at offset 1 of source.
    n.raw = std::string_view(source->data() + (e.begin - base), e.size);
    // Every node shares ownership of the copy, so a child stays valid after its parent is gone,
    // and it keeps the whole copy alive.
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
        // The first child follows its container directly; each next one is found through the
        // previous child's next index.
        std::uint32_t j = i + 1;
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
          // A member takes two steps: the key at j and its value at j + 1. The value's next index
          // is where the following key starts.
          const Entry& k = entries[j];
          key = unquote(text.substr(k.begin, k.size), k.escaped);
          build(j + 1, value);
          j = entries[j + 1].next;
        }
        break;
      }
      // Null and Number need nothing more; a number stays as its raw text.
      default:
        break;
    }
  }
};

Result<Node> parseImpl(std::string_view text, std::size_t* consumed, bool whole) {
  std::vector<Entry> entries;
  auto end = parseEntries(text, entries, whole);
  if (!end) return fail(end.error());
  const Entry& root = entries[0];
  // Copies just the root value's bytes, so the node does not depend on the caller's text and white
  // space around the value is not kept.
  auto source = std::make_shared<const std::string>(text.substr(root.begin, root.size));
  Node node;
  Builder{entries, text, source, root.begin}.build(0, node);
  // Written on success alone; after an error the caller's variable is unchanged.
  if (consumed != nullptr) *consumed = *end;
  return node;
}

}  // namespace

namespace detail {

// A parse in compact form and, once a cursor builds a node, the shared copy of the value's text.
struct Parsed {
  // A view of the caller's text, which has to stay in place as long as this parse or a cursor into
  // it is used.
  std::string_view text;
  std::vector<Entry> entries;
  // Empty until shared() is first called, so decoding into plain fields makes no copy of the text.
  mutable std::shared_ptr<const std::string> source;

  // A const call that may still write source the first time, with no lock around it, so threads
  // sharing one parse need their own ordering.
  const std::shared_ptr<const std::string>& shared() const {
    if (!source)
      source = std::make_shared<const std::string>(text.substr(entries[0].begin, entries[0].size));
    return source;
  }
};

// Gives the free functions here a way to make a cursor from an index and to reach the entry behind
// one.
struct Access {
  static Cursor at(const Parsed& parsed, std::uint32_t index) { return {&parsed, index}; }
  static const Entry& entry(const Cursor& c) { return c.parsed_->entries[c.index_]; }
};

}  // namespace detail

Node::Kind Cursor::kind() const {
  return detail::Access::entry(*this).kind;
}

std::string_view Cursor::raw() const {
  const Entry& e = detail::Access::entry(*this);
  return parsed_->text.substr(e.begin, e.size);
}

// The number of items or members, and 0 for a scalar.
std::size_t Cursor::size() const {
  return detail::Access::entry(*this).count;
}

// The first item of an array or the first key of an object. Check size() beforehand: in an empty
// container this index belongs to something else or lies past the entries.
Cursor Cursor::first() const {
  return {parsed_, index_ + 1};
}

// The following sibling, with any nested content skipped. After the last sibling it no longer
// points inside the container, so loops are bounded by size().
Cursor Cursor::next() const {
  return {parsed_, detail::Access::entry(*this).next};
}

// Meant for a String value, as the first and last bytes are taken to be quotes.
std::string Cursor::string() const {
  return unquote(raw(), detail::Access::entry(*this).escaped);
}

// Returns a view of the text itself when the key has no escapes and otherwise decodes it into
// scratch. The result may thus change with the next use of the same scratch.
std::string_view Cursor::key(std::string& scratch) const {
  const auto r = raw();
  if (!detail::Access::entry(*this).escaped) return r.substr(1, r.size() - 2);
  scratch = unquote(r, true);
  return scratch;
}

bool Cursor::boolean() const {
  // Meant for a Bool value, where the first letter is enough to tell true from false.
  return raw()[0] == 't';
}

Node Cursor::node() const {
  const auto& source = parsed_->shared();
  Node n;
  // The base is the root's offset even when a nested value is built, because the shared copy
  // starts at the root. Nodes taken from one parse therefore share one copy.
  Builder{parsed_->entries, parsed_->text, source, parsed_->entries[0].begin}.build(index_, n);
  return n;
}

namespace {

// ----- decoding -----

std::string_view kindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "bool";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

// A number is quoted in the message only when the target was numeric and the literal did not fit.
std::unexpected<Error> typeError(const Cursor& c, std::string_view key, std::string_view type,
                                 bool numericTarget = false) {
  // The literal is added for numeric targets, where its digits explain the refusal: 300.5 for an
  // int32 reads "number 300.5", while a string in the same place reads "string".
  std::string what(kindName(c.kind()));
  if (numericTarget && c.kind() == Node::Kind::Number) {
    what += ' ';
    what += c.raw();
  }
  return fail("json: cannot unmarshal " + what + " into field \"" + std::string(key) +
              "\" of type " + std::string(type));
}
// The whole raw text as an integer of type T; fractions and exponents do not qualify.
template <class T>
bool parseInteger(std::string_view raw, T& out) {
  T v{};
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Both tests are needed: the code catches overflow and text that does not start as an integer,
  // and the pointer catches leftovers such as the .0 of 2.0.
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return false;
  out = v;
  return true;
}

// Whether a valid JSON number's magnitude is at least 1, to tell overflow from underflow.
bool atLeastOne(std::string_view raw) {
  // Works on the text because the value does not fit a double. In 0.002e5 the first non-zero digit
  // has exponent -3, and adding 5 gives 2, so the number is at least 1.
  std::size_t i = raw.starts_with('-') ? 1 : 0;
  long long lead = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  for (; i < raw.size() && isDigit(raw[i]); ++i) {
    if (found) {
      ++lead;
    } else if (raw[i] != '0') {
      found = true;
    }
  }
  if (i < raw.size() && raw[i] == '.') {
    for (++i; i < raw.size() && isDigit(raw[i]); ++i) {
      if (!found) {
        --lead;
        found = raw[i] != '0';
      }
    }
  }
  if (!found) return false;
  long long exponent = 0;
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) negative = raw[i++] == '-';
    for (; i < raw.size() && isDigit(raw[i]); ++i) {
      // The cap bounds the exponent below ten billion, so the sum with lead cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (raw[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

bool parseDouble(std::string_view raw, double& out) {
  double v = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Overflow and underflow share this code, so atLeastOne separates them; an underflow keeps its
  // sign, as -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is an error.
    if (atLeastOne(raw)) return false;
    out = raw.starts_with('-') ? -0.0 : 0.0;
    return true;
  }
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return false;
  out = v;
  return true;
}

// Case folding for key matching: ASCII letters, plus the few non-ASCII letters whose simple
// folding lands on ASCII (Kelvin sign, long s, dotted and dotless i).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    // Letters are raised to upper case, so "userId" and "USERID" both fold to "USERID". Other
    // ASCII bytes pass unchanged.
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t n = lib::text::decodeRune(key, i, r);
    if (n == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (r) {
      case 0x212A:
        out.push_back('K');
        break;
      case 0x017F:
        out.push_back('S');
        break;
      case 0x0130:
      case 0x0131:
        out.push_back('I');
        break;
      default:
        out.append(key.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Connects a parsed object with its declared fields, driven by the input: a field whose key does
// not occur keeps its value and raises no error.
Status applyFields(const Cursor& c, const Fields& fields) {
  if (c.kind() == Node::Kind::Null) return {};
  if (c.kind() != Node::Kind::Object) {
    return fail("json: cannot unmarshal " + std::string(kindName(c.kind())) +
                " into a value of type object");
  }
  std::vector<std::string> folded;
  std::string scratch;
  Status first;
  Cursor member = c.first();
  for (std::size_t i = 0; i < c.size(); ++i) {
    const Cursor value = member.value();
    const std::string_view key = member.key(scratch);
    const Fields::Binding* match = nullptr;
    // An exact match wins over a folded one regardless of the order of declaration; among equals
    // the first declared is taken.
    for (const auto& b : fields.bindings) {
      if (b.key == key) {
        match = &b;
        break;
      }
    }
    if (match == nullptr) {
      if (folded.empty()) {
        folded.reserve(fields.bindings.size());
        for (const auto& b : fields.bindings)
          folded.push_back(foldKey(b.key));
      }
      const std::string k = foldKey(key);
      for (std::size_t b = 0; b < folded.size(); ++b) {
        if (folded[b] == k) {
          match = &fields.bindings[b];
          break;
        }
      }
    }
    if (match != nullptr) {
      auto st = match->assign(value);
      // Remembers the first failure and carries on, so a returned error does not mean that the
      // remaining fields were left unset.
      if (!st && first) first = std::move(st);
    }
    member = value.next();
  }
  return first;
}

Status assignInt64(const Cursor& c, std::string_view key, std::int64_t& out) {
  if (c.kind() == Node::Kind::Null) return {};
  if (c.kind() != Node::Kind::Number || !parseInteger(c.raw(), out)) {
    return typeError(c, key, "int64", true);
  }
  return {};
}

Status assignDouble(const Cursor& c, std::string_view key, double& out) {
  if (c.kind() == Node::Kind::Null) return {};
  if (c.kind() != Node::Kind::Number || !parseDouble(c.raw(), out)) {
    return typeError(c, key, "float64", true);
  }
  return {};
}

// The target gets its own unescaped copy; null leaves it unchanged.
Status assignString(const Cursor& c, std::string_view key, std::string& out) {
  if (c.kind() == Node::Kind::Null) return {};
  if (c.kind() != Node::Kind::String) return typeError(c, key, "string");
  out = c.string();
  return {};
}

// Decodes an array into a list the way slices are filled: elements at existing indices are
// decoded over, new ones start empty, the list is cut to the array's length.
template <class T, class Elem>
Status assignList(const Cursor& c, std::string_view key, std::string_view type, std::vector<T>& out,
                  Elem elem) {
  if (c.kind() == Node::Kind::Null) {
    // Null and [] both leave an empty list, and a value of another kind is an error that leaves
    // the list as it was.
    out.clear();
    return {};
  }
  if (c.kind() != Node::Kind::Array) return typeError(c, key, type);
  out.resize(c.size());
  Status first;
  Cursor item = c.first();
  for (auto& slot : out) {
    auto st = elem(item, slot);
    if (!st && first) first = std::move(st);
    item = item.next();
  }
  return first;
}

// A syntax error anywhere in the value is found before the first assignment, because the parse
// finishes before applyFields starts.
Status decodeText(std::string_view text, bool whole, const Fields& fields) {
  detail::Parsed parsed{text, {}, nullptr};
  auto end = parseEntries(text, parsed.entries, whole);
  if (!end) return fail(end.error());
  return applyFields(detail::Access::at(parsed, 0), fields);
}

}  // namespace

std::optional<std::int64_t> Cursor::int64() const {
  std::int64_t v = 0;
  if (kind() != Node::Kind::Number || !parseInteger(raw(), v)) return std::nullopt;
  return v;
}

std::optional<double> Cursor::float64() const {
  double v = 0;
  if (kind() != Node::Kind::Number || !parseDouble(raw(), v)) return std::nullopt;
  return v;
}

// ----- writing -----

void appendString(std::string& out, std::string_view s, bool escapeHtml) {
  out.push_back('"');
  std::size_t start = 0;
  const auto flush = [&](std::size_t i) { out.append(s.data() + start, i - start); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(escapeHtml && html)) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t n = lib::text::decodeRune(s, i, r);
    if (n == 0) {
      flush(i);
      // Each byte that does not decode gets its own replacement escape, so the output stays valid
      // UTF-8 for any input.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators end lines in JavaScript source, so they never appear raw.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += "\\u202";
      out.push_back(kHex[r & 0xF]);
      // Both separators take three bytes in UTF-8, and their last hex digit, 8 or 9, completes the
      // escape.
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  // Copies the last run, which is the whole string when nothing needed escaping.
  flush(s.size());
  out.push_back('"');
}

// Adds to what out already holds; after an error the partial text stays there for the caller to
// deal with.
Status appendValue(std::string& out, const Value& v, bool escapeHtml) {
  return appendImpl(out, v, escapeHtml);
}

// Escapes HTML characters in strings, and drops the partial text when a value cannot be written.
Result<std::string> write(const Value& v) {
  std::string out;
  if (auto st = appendImpl(out, v, true); !st) return fail(st.error());
  return out;
}

// ----- reading -----

Result<Node> parseFirst(std::string_view text, std::size_t* consumed) {
  return parseImpl(text, consumed, false);
}

// Requires text to hold one value and nothing else but white space.
Result<Node> parse(std::string_view text) {
  return parseImpl(text, nullptr, true);
}

// ----- decoding -----

void Fields::field(std::string_view key, std::string& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) {
                        return assignString(c, k, out);
                      }});
}

void Fields::field(std::string_view key, bool& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) -> Status {
                        if (c.kind() == Node::Kind::Null) return {};
                        if (c.kind() != Node::Kind::Bool) return typeError(c, k, "bool");
                        out = c.boolean();
                        return {};
                      }});
}

void Fields::field(std::string_view key, std::int64_t& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) {
                        return assignInt64(c, k, out);
                      }});
}

void Fields::field(std::string_view key, std::int32_t& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) -> Status {
                        if (c.kind() == Node::Kind::Null) return {};
                        if (c.kind() != Node::Kind::Number || !parseInteger(c.raw(), out)) {
                          return typeError(c, k, "int32", true);
                        }
                        return {};
                      }});
}

// The accepted range is 0 to 4294967295, and a literal outside it is reported with its digits.
void Fields::field(std::string_view key, std::uint32_t& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) -> Status {
                        if (c.kind() == Node::Kind::Null) return {};
                        if (c.kind() != Node::Kind::Number || !parseInteger(c.raw(), out)) {
                          return typeError(c, k, "uint32", true);
                        }
                        return {};
                      }});
}

void Fields::field(std::string_view key, double& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) {
                        return assignDouble(c, k, out);
                      }});
}

void Fields::field(std::string_view key, std::optional<std::int64_t>& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) -> Status {
                        if (c.kind() == Node::Kind::Null) {
                          // Null empties the optional, unlike the plain integer overloads, where
                          // it changes nothing.
                          out.reset();
                          return {};
                        }
                        if (!out) out = 0;
                        return assignInt64(c, k, *out);
                      }});
}

void Fields::field(std::string_view key, std::vector<std::string>& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) {
                        return assignList(c, k, "[]string", out,
                                          [&k](const Cursor& item, std::string& s) {
                                            return assignString(item, k, s);
                                          });
                      }});
}

void Fields::field(std::string_view key, std::vector<std::vector<double>>& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) {
                        return assignList(c, k, "[][]float64", out,
                                          [&k](const Cursor& row, std::vector<double>& v) {
                                            return assignList(row, k, "[]float64", v,
                                                              [&k](const Cursor& item, double& d) {
                                                                return assignDouble(item, k, d);
                                                              });
                                          });
                      }});
}

// Each element becomes a full tree of its own; all of them share the one copy of the text made on
// first use.
void Fields::field(std::string_view key, std::vector<Node>& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) {
                        return assignList(c, k, "[]any", out, [](const Cursor& item, Node& slot) {
                          slot = item.node();
                          return Status{};
                        });
                      }});
}

// Takes a value of any kind, null included, so the optional stays empty just when the key is
// absent.
void Fields::field(std::string_view key, std::optional<Node>& out) {
  bindings.push_back({std::string(key), [&out](const Cursor& c) -> Status {
                        out = c.node();
                        return {};
                      }});
}

// Keeps each element as text for decoding later, with its spacing and escapes as written.
void Fields::field(std::string_view key, std::vector<Raw>& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) {
                        return assignList(c, k, "[]any", out, [](const Cursor& item, Raw& slot) {
                          slot.text = item.raw();
                          return Status{};
                        });
                      }});
}

void Fields::field(std::string_view key, std::optional<Raw>& out) {
  bindings.push_back({std::string(key), [&out](const Cursor& c) -> Status {
                        out = Raw{std::string(c.raw())};
                        return {};
                      }});
}

void Fields::field(std::string_view key, std::function<Status(const Cursor&)> fn) {
  bindings.push_back({std::string(key), std::move(fn)});
}

void Fields::object(std::string_view key, std::function<void(Fields&)> fn) {
  bindings.push_back(
      {std::string(key), [fn = std::move(fn), k = std::string(key)](const Cursor& c) -> Status {
         if (c.kind() == Node::Kind::Null) return {};
         if (c.kind() != Node::Kind::Object) return typeError(c, k, "object");
         // Built anew for each object, so bindings from an earlier match do not pile up.
         Fields nested;
         fn(nested);
         return applyFields(c, nested);
       }});
}

// Starts from the node's text, not from its tree, so changes made to the tree's members have no
// effect here.
Status decodeNode(const Node& node, const std::function<void(Fields&)>& declare) {
  Fields fields;
  declare(fields);
  return decodeText(node.raw, true, fields);
}

Status decode(std::string_view text, const std::function<void(Fields&)>& declare) {
  Fields fields;
  declare(fields);
  return decodeText(text, false, fields);
}

Status decode(const Cursor& value, const std::function<void(Fields&)>& declare) {
  Fields fields;
  declare(fields);
  return applyFields(value, fields);
}

// ----- documents -----

Document::Document(std::unique_ptr<detail::Parsed> parsed) : parsed_(std::move(parsed)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// Defined here, like the moves above, because destroying the pointer needs the complete type of
// Parsed.
Document::~Document() = default;

// Keeps a view of text and makes no copy, so the caller's buffer must outlive the Document and its
// cursors. Text after the first value is ignored.
Result<Document> Document::parseFirst(std::string_view text) {
  auto parsed = std::make_unique<detail::Parsed>(detail::Parsed{text, {}, nullptr});
  if (auto end = parseEntries(text, parsed->entries, false); !end) return fail(end.error());
  return Document(std::move(parsed));
}

// Entry 0 is the outermost value, since a parse writes its root first. A moved-from Document has
// no parse left to point into.
Cursor Document::root() const {
  return detail::Access::at(*parsed_, 0);
}

Status Document::decode(const std::function<void(Fields&)>& declare) const {
  // Qualified with the namespace, as this member would otherwise hide the function it calls.
  return json::decode(root(), declare);
}

}  // namespace lib::json
