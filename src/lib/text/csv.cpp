// CSV cells: RFC 4180 quoting and the formula-safe form of outside text. Pure, any thread.
#include "lib/text/csv.hpp"

namespace lib::text {

void appendCsvField(std::string& out, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendCsvText(std::string& out, std::string_view s) {
  if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos) {
    appendCsvField(out, "'" + std::string(s));
    return;
  }
  appendCsvField(out, s);
}

}  // namespace lib::text
