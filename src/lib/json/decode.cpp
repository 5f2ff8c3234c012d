// Decoding into records: declared fields filled from a parse, keys matched exactly and then
// ignoring case, values checked against the field's type.

#include "lib/json/json.hpp"

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/json/parsed.hpp"
#include "lib/text/utf8.hpp"

namespace lib::json {

namespace {

using detail::isDigit;

// Gives the word used for a JSON kind in the error messages built by typeError and applyFields.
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
  // The switch has no default, so this return covers a value outside the enumerators.
  return "value";
}

// A number is quoted in the message only when the target was numeric and the literal did not fit.
std::unexpected<Error> typeError(const Cursor& c, std::string_view key, std::string_view type,
                                 bool numericTarget = false) {
  // With key "n" and type int64, the literal 1.5 gives: cannot unmarshal number 1.5 into field "n"
  // of type int64. A JSON string is reported as just "string", without its content.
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
  // Parsing goes into a local so that out keeps its old value when the text is rejected.
  T v{};
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // from_chars stops at the first character it cannot use, so the pointer check is what rejects
  // 1.5 (stops at the point) and 1e3 (stops at the e). A value outside T's range sets the error
  // code, and so does a minus sign when T is unsigned.
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return false;
  out = v;
  return true;
}

// Whether a valid JSON number's magnitude is at least 1, to tell overflow from underflow.
bool atLeastOne(std::string_view raw) {
  // Adds the decimal exponent of the leading non-zero digit to the written exponent. For 123e400
  // lead is 2 and the sum 402, so the number is large; for 0.05e-400 lead is -2 and the sum -402,
  // so it is tiny.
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
        // Each place after the point lowers the exponent until a non-zero digit turns up; digits
        // after that one do not change the magnitude's order.
        --lead;
        found = raw[i] != '0';
      }
    }
  }
  // Every digit was zero, so the value is zero whatever exponent follows.
  if (!found) return false;
  long long exponent = 0;
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) negative = raw[i++] == '-';
    for (; i < raw.size() && isDigit(raw[i]); ++i) {
      // Digits stop counting once the exponent reaches a billion, which keeps a very long exponent
      // from overflowing long long.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (raw[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

bool parseDouble(std::string_view raw, double& out) {
  double v = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // from_chars reports one and the same code for too large and too small and leaves v unset, so
  // the text itself has to decide: 1e400 is refused, while -1e-400 is stored as -0.0.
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
  // Each branch below writes no more bytes than it reads, so one reservation of the key's size is
  // enough.
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t n = lib::text::decodeRune(key, i, r);
    // A byte that does not decode is copied as it is, and the index moves by one so the loop still
    // advances.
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

// Walks the members of the object at c and hands each value to the binding its key selects. Null
// leaves the targets as they are, unknown keys are skipped, and a repeated key is assigned again
// each time it occurs, in document order.
Status applyFields(const Cursor& c, const Fields& fields) {
  if (c.kind() == Node::Kind::Null) return {};
  if (c.kind() != Node::Kind::Object) {
    return fail("json: cannot unmarshal " + std::string(kindName(c.kind())) +
                " into a value of type object");
  }
  std::vector<std::string> folded;
  // Holds the text of a key that has escapes; the view returned by key() may point into it, so it
  // has to live outside the call and is reused for the next member.
  std::string scratch;
  Status first;
  Cursor member = c.first();
  for (std::size_t i = 0; i < c.size(); ++i) {
    const Cursor value = member.value();
    const std::string_view key = member.key(scratch);
    const Fields::Binding* match = nullptr;
    // The exact pass runs over all bindings before folding is tried. With "id" and "ID" both
    // declared, the key "ID" reaches the second, while "Id" matches neither exactly and goes to
    // the one declared first.
    for (const auto& b : fields.bindings) {
      if (b.key == key) {
        match = &b;
        break;
      }
    }
    if (match == nullptr) {
      // The folded names are built on the first key without an exact match, so input that spells
      // its keys exactly does not pay for them. Indices in folded and fields.bindings correspond.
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
      // A failed field does not stop the walk: later members are still assigned, and the caller
      // gets the first error.
      if (!st && first) first = std::move(st);
    }
    // Steps over the whole value, nested content included, to the next key. After the last member
    // the cursor may lie past the entries, which is why the loop counts with size().
    member = value.next();
  }
  return first;
}

// Null counts as success and leaves out alone. A fraction, an exponent or a value beyond 64 bits
// is a type error and leaves out alone too.
Status assignInt64(const Cursor& c, std::string_view key, std::int64_t& out) {
  if (c.kind() == Node::Kind::Null) return {};
  if (c.kind() != Node::Kind::Number || !parseInteger(c.raw(), out)) {
    return typeError(c, key, "int64", true);
  }
  return {};
}

// Accepts integers and fractions alike; a literal too large for a double is reported with its
// text, and one too small becomes zero.
Status assignDouble(const Cursor& c, std::string_view key, double& out) {
  if (c.kind() == Node::Kind::Null) return {};
  if (c.kind() != Node::Kind::Number || !parseDouble(c.raw(), out)) {
    return typeError(c, key, "float64", true);
  }
  return {};
}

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
    // Null empties a list, whereas the scalar assigners leave their target unchanged on null.
    out.clear();
    return {};
  }
  if (c.kind() != Node::Kind::Array) return typeError(c, key, type);
  // The array's count is known from the parse, so the list gets its final length before any
  // element is decoded. Because kept slots are decoded over, a null in [null,"b"] leaves an
  // existing first string as it was.
  out.resize(c.size());
  Status first;
  Cursor item = c.first();
  for (auto& slot : out) {
    auto st = elem(item, slot);
    // Elements after a bad one are still decoded; the first failure is what gets returned.
    if (!st && first) first = std::move(st);
    item = item.next();
  }
  return first;
}

// Parses text and decodes its first value. The parse lives on this stack frame, so a cursor handed
// to a binding must not be kept beyond the call. A syntax error returns before any field is
// touched.
Status decodeText(std::string_view text, bool whole, const Fields& fields) {
  detail::Parsed parsed{text, {}, nullptr};
  auto end = detail::parseEntries(text, parsed.entries, whole);
  if (!end) return fail(end.error());
  return applyFields(detail::Access::at(parsed, 0), fields);
}

}  // namespace

// Gives nothing for a non-number, for 1.0 or 1e3, and for integers outside the range.
std::optional<std::int64_t> Cursor::int64() const {
  std::int64_t v = 0;
  if (kind() != Node::Kind::Number || !parseInteger(raw(), v)) return std::nullopt;
  return v;
}

// Gives nothing for a non-number or a literal such as 1e400; 1e-400 yields 0.
std::optional<double> Cursor::float64() const {
  double v = 0;
  if (kind() != Node::Kind::Number || !parseDouble(raw(), v)) return std::nullopt;
  return v;
}

// Each overload records a key with an assigner and does no decoding yet. The target is captured by
// reference and must outlive the decode, while the key is copied, once for matching and once for
// error messages.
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

// parseInteger works in 32 bits here, so 3000000000 is a type error and is not truncated.
void Fields::field(std::string_view key, std::int32_t& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) -> Status {
                        if (c.kind() == Node::Kind::Null) return {};
                        if (c.kind() != Node::Kind::Number || !parseInteger(c.raw(), out)) {
                          return typeError(c, k, "int32", true);
                        }
                        return {};
                      }});
}

// A negative literal is a type error, -0 included, since the unsigned parse takes no minus sign.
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
                          out.reset();
                          return {};
                        }
                        // assignInt64 writes through a reference, so the optional needs a value
                        // before it can be dereferenced.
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

// Lists nest by using assignList as the element decoder. In [[1,2],null] the second row is
// cleared, and a wrong element is reported under the outer key.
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

void Fields::field(std::string_view key, std::vector<Node>& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) {
                        return assignList(c, k, "[]any", out, [](const Cursor& item, Node& slot) {
                          slot = item.node();
                          return Status{};
                        });
                      }});
}

// No kind is refused: null stores a Null node, so an engaged optional tells a key that was present
// from one that was missing.
void Fields::field(std::string_view key, std::optional<Node>& out) {
  bindings.push_back({std::string(key), [&out](const Cursor& c) -> Status {
                        out = c.node();
                        return {};
                      }});
}

void Fields::field(std::string_view key, std::vector<Raw>& out) {
  bindings.push_back({std::string(key), [&out, k = std::string(key)](const Cursor& c) {
                        return assignList(c, k, "[]any", out, [](const Cursor& item, Raw& slot) {
                          slot.text = item.raw();
                          return Status{};
                        });
                      }});
}

// Copies the value's text as written, so the field does not depend on the parsed text; null is
// kept as the four letters.
void Fields::field(std::string_view key, std::optional<Raw>& out) {
  bindings.push_back({std::string(key), [&out](const Cursor& c) -> Status {
                        out = Raw{std::string(c.raw())};
                        return {};
                      }});
}

// The function sees the value unfiltered, null included, and the error it returns counts as this
// field's error.
void Fields::field(std::string_view key, std::function<Status(const Cursor&)> fn) {
  bindings.push_back({std::string(key), std::move(fn)});
}

// The declaring function runs at decode time, once for each matching object, on a fresh Fields;
// what it captures must still be alive then. For null it is not run at all.
void Fields::object(std::string_view key, std::function<void(Fields&)> fn) {
  bindings.push_back(
      {std::string(key), [fn = std::move(fn), k = std::string(key)](const Cursor& c) -> Status {
         if (c.kind() == Node::Kind::Null) return {};
         if (c.kind() != Node::Kind::Object) return typeError(c, k, "object");
         Fields nested;
         fn(nested);
         return applyFields(c, nested);
       }});
}

// Parses the node's raw text again; raw spans exactly one value, so anything after it is an error.
Status decodeNode(const Node& node, const std::function<void(Fields&)>& declare) {
  Fields fields;
  declare(fields);
  return decodeText(node.raw, true, fields);
}

// Reads the first value and ignores whatever follows it in text.
Status decode(std::string_view text, const std::function<void(Fields&)>& declare) {
  Fields fields;
  declare(fields);
  return decodeText(text, false, fields);
}

// Decodes from an existing parse without reading the text again, so that parse must still be
// alive.
Status decode(const Cursor& value, const std::function<void(Fields&)>& declare) {
  Fields fields;
  declare(fields);
  return applyFields(value, fields);
}

Status Document::decode(const std::function<void(Fields&)>& declare) const {
  // The qualification is needed because a plain decode would find this member function instead of
  // the one in the namespace.
  return json::decode(root(), declare);
}

}  // namespace lib::json
