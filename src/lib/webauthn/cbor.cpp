// The strict CBOR decoder: a recursive reader that refuses non-shortest heads, indefinite
// lengths and repeated keys, within fixed caps. Pure; any thread.
#include "lib/webauthn/cbor.hpp"

#include <limits>
#include <string>

#include "lib/text/utf8.hpp"

namespace lib::webauthn::cbor {
namespace {

// Decodes one CBOR item, with all that is nested in it, into a tree of Value. item reads the head
// byte, lets argument read the number that goes with it, and calls itself for array elements and
// for map keys and values. pos_ and items_ are shared by the whole recursion, so the position only
// moves forward and the item cap covers all levels together. decodeFirst runs a fresh Decoder and
// reports where it stopped; decode adds the demand that this is the end of the input.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  // Reads the item at pos_ and, on success, leaves pos_ just after it. The outermost item has
  // depth 0, so items at depth 16 still pass and depth 17 fails. After an error pos_ stays
  // wherever reading stopped, and the decoder is not used further.
  Result<Value> item(int depth) {
    if (depth > kMaxDepth) return lib::fail("cbor: nesting too deep");
    if (++items_ > kMaxItems) return lib::fail("cbor: too many items");
    std::size_t start = pos_;
    if (pos_ >= data_.size()) return lib::fail("cbor: unexpected end of data");
    // The top three bits are the major type, the low five the additional information: 0x82 is
    // major 4 with 2, an array of two items.
    auto initial = static_cast<std::uint8_t>(data_[pos_++]);
    int major = initial >> 5;
    int info = initial & 0x1f;

    Value v;
    v.offset = start;
    if (major == 7) {
      switch (info) {
        case 20:
        case 21:
          v.type = Type::Bool;
          v.boolean = info == 21;
          break;
        case 22:
          v.type = Type::Null;
          break;
        default:
          return lib::fail("cbor: unsupported simple or floating-point value");
      }
      v.size = pos_ - start;
      return v;
    }
    if (major == 6) return lib::fail("cbor: tags are not accepted");

    auto arg = argument(info);
    if (!arg) return lib::fail(arg.error());
    std::uint64_t n = *arg;

    switch (major) {
      case 0:
        v.type = Type::Unsigned;
        v.number = n;
        break;
      case 1:
        v.type = Type::Negative;
        v.number = n;
        break;
      case 2:
      case 3: {
        // Comparing with what is left, rather than adding n to pos_, keeps a huge n from
        // overflowing.
        if (n > data_.size() - pos_) return lib::fail("cbor: string runs past the end of data");
        v.type = major == 2 ? Type::Bytes : Type::Text;
        v.bytes.assign(data_.substr(pos_, static_cast<std::size_t>(n)));
        pos_ += static_cast<std::size_t>(n);
        if (v.type == Type::Text && !lib::text::validUtf8(v.bytes)) {
          return lib::fail("cbor: text string is not valid UTF-8");
        }
        break;
      }
      case 4: {
        // Every item takes at least one byte: a count beyond what is left is a lie. Room grows
        // with what is decoded, never with the count claimed, which costs nothing to inflate.
        if (n > data_.size() - pos_) return lib::fail("cbor: array runs past the end of data");
        v.type = Type::Array;
        for (std::uint64_t k = 0; k < n; ++k) {
          auto child = item(depth + 1);
          if (!child) return child;
          v.items.push_back(std::move(*child));
        }
        break;
      }
      case 5: {
        // An entry takes at least two bytes, one for the key and one for the value; halving what
        // is left avoids the overflow that doubling n could cause.
        if (n > (data_.size() - pos_) / 2) return lib::fail("cbor: map runs past the end of data");
        v.type = Type::Map;
        for (std::uint64_t k = 0; k < n; ++k) {
          auto key = item(depth + 1);
          if (!key) return key;
          if (key->type != Type::Unsigned && key->type != Type::Negative &&
              key->type != Type::Text) {
            return lib::fail("cbor: map key must be an integer or text");
          }
          // Shortest-form heads make equal keys byte-identical.
          std::string_view keyBytes = data_.substr(key->offset, key->size);
          for (const auto& [other, unused] : v.entries) {
            if (data_.substr(other.offset, other.size) == keyBytes) {
              return lib::fail("cbor: duplicate map key");
            }
          }
          auto val = item(depth + 1);
          if (!val) return val;
          v.entries.push_back(Entry{std::move(*key), std::move(*val)});
        }
        break;
      }
    }
    v.size = pos_ - start;
    return v;
  }

  std::size_t position() const { return pos_; }

 private:
  Result<std::uint64_t> argument(int info) {
    if (info < 24) return static_cast<std::uint64_t>(info);
    if (info == 31) return lib::fail("cbor: indefinite lengths are not accepted");
    if (info > 27) return lib::fail("cbor: reserved additional information");
    // 24, 25, 26 and 27 select 1, 2, 4 and 8 bytes.
    std::size_t len = std::size_t{1} << (info - 24);
    if (len > data_.size() - pos_) return lib::fail("cbor: unexpected end of data");
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < len; ++k) {
      n = n << 8 | static_cast<std::uint8_t>(data_[pos_ + k]);
    }
    pos_ += len;
    // The smallest value that needs each width. 18 17 in hex spends a second byte on 23, which the
    // head alone can hold, so 23 < 24 refuses it; 19 01 00 is 256 and passes.
    static constexpr std::uint64_t kFloor[] = {24, 0x100, 0x10000, 0x100000000};
    if (n < kFloor[info - 24]) return lib::fail("cbor: integer or length not in shortest form");
    return n;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t items_ = 0;
};

}  // namespace

std::optional<std::int64_t> Value::integer() const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (type == Type::Unsigned && number <= kMax) return static_cast<std::int64_t>(number);
  // Subtracting from -1 cannot overflow: the largest number allowed gives the smallest int64.
  if (type == Type::Negative && number <= kMax) return -1 - static_cast<std::int64_t>(number);
  return std::nullopt;
}

const Value* Value::find(std::string_view textKey) const {
  for (const auto& [key, val] : entries) {
    if (key.isText(textKey)) return &val;
  }
  return nullptr;
}

const Value* Value::find(std::int64_t intKey) const {
  for (const auto& [key, val] : entries) {
    // An integer beyond int64 yields nothing and so matches no intKey.
    if (key.type != Type::Text && key.integer() == intKey) return &val;
  }
  return nullptr;
}

Result<Value> decodeFirst(std::string_view data, std::size_t& consumed) {
  Decoder d(data);
  auto v = d.item(0);
  if (!v) return v;
  // Set on success only; after an error the caller's value is unchanged.
  consumed = d.position();
  return v;
}

Result<Value> decode(std::string_view data) {
  std::size_t consumed = 0;
  auto v = decodeFirst(data, consumed);
  if (!v) return v;
  if (consumed != data.size()) return lib::fail("cbor: trailing bytes after the item");
  return v;
}

}  // namespace lib::webauthn::cbor
