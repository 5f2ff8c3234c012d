// Writing: values to compact JSON text.

#include "lib/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib/text/utf8.hpp"

namespace lib::json {

namespace {

// Indexed by a four-bit value, for the last digits of the escapes in appendString.
constexpr char kHex[] = "0123456789abcdef";

// Appends f and returns true, or returns false with out untouched for NaN and the infinities,
// which JSON cannot write. One scientific conversion supplies digits and exponent; the rest only
// places the decimal point.
bool appendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  // The shortest digits that read back to f. (Fixed notation from std::to_chars would print
  // large values exactly, 123456789012345683968, where the shortest form is 123456789012345680000.)
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  int exp10 = 0;
  // from_chars reads a minus sign but not a plus, so a plus is stepped over: "1.5e+20" is read
  // from "20", "1.5e-07" from "-07".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const double a = std::fabs(f);
  // Plain decimals between 1e-6 and 1e21, exponent form outside, as JavaScript does.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Keeps the "e" and the sign after it, which to_chars writes even when positive, so 1e21
    // becomes "1e+21".
    out.append(sci.substr(0, e + 2));
    // One-digit exponents are not padded: "1e-7", not "1e-07".
    const auto digits = sci.substr(e + 2);
    out.append(digits.size() == 2 && digits[0] == '0' ? digits.substr(1) : digits);
    return true;
  }
  // Zero comes this way too: "0e+00" ends as "0", and negative zero keeps its sign as "-0".
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // For 1234.5 the text is "1.2345e+03", so digits is "12345", n is 5 and exp10 is 3.
  const int n = static_cast<int>(digits.size());
  if (exp10 >= 0) {
    // Integer part: the digits, padded with zeros; then any remaining digits as the fraction.
    const int intDigits = exp10 + 1;
    // With exp10 at 3, four digits go before the point and "5" after it. For 1e20 the single digit
    // is followed by 20 zeros and no point.
    out.append(digits, 0, static_cast<std::size_t>(std::min(n, intDigits)));
    for (int i = n; i < intDigits; ++i)
      out.push_back('0');
    if (n > intDigits) {
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(intDigits));
    }
  } else {
    // 0.00015 is "1.5e-04": three zeros follow the point, then "15".
    out += "0.";
    for (int i = 0; i < -exp10 - 1; ++i)
      out.push_back('0');
    out += digits;
  }
  return true;
}

// The case numbers are positions in the variant behind Value, so reordering or adding alternatives
// there means changing this switch. Each nested array or object recurses once. On failure, out
// keeps whatever was appended before the bad value, and the caller must drop it or cut it back.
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
      // The longest 64-bit integer, signed or unsigned, takes 20 characters, so the conversion
      // cannot run out of room.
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
      // Raw text is copied as it stands, and html has no effect on it. Empty text would leave a
      // member without a value, so null is written in its place.
      const auto& raw = std::get<Raw>(st).text;
      out += raw.empty() ? std::string_view("null") : std::string_view(raw);
      return {};
    }
  }
  // A variant left valueless by an exception matches no case and ends here.
  return fail("json: unsupported value");
}

}  // namespace

// Bytes that need no escape are not copied one by one: start marks the first byte not yet written,
// and flush copies the run up to i just before an escape goes out. Every escape branch must
// therefore move start past the bytes it replaced, or they would appear twice.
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
    // A byte that starts no valid sequence is replaced alone and decoding resumes at the next one,
    // so two bad bytes give two replacement characters.
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators end lines in JavaScript source, so they never appear raw.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += "\\u202";
      // The two code points differ only in the last hex digit, 8 or 9, and both take three bytes
      // in UTF-8.
      out.push_back(kHex[r & 0xF]);
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

Status appendValue(std::string& out, const Value& v, bool escapeHtml) {
  return appendImpl(out, v, escapeHtml);
}

// Escapes HTML characters, unlike appendValue, which leaves the choice to its caller. On failure
// the partial text is discarded and only the error returned.
Result<std::string> write(const Value& v) {
  std::string out;
  if (auto st = appendImpl(out, v, true); !st) return fail(st.error());
  return out;
}

}  // namespace lib::json
