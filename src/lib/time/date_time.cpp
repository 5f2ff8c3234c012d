// A broken-down time as digits, without strftime's buffer to size.
#include "lib/time/date_time.hpp"

#include <charconv>

namespace lib::time {

// Appends a time's fields to the caller's string as zero-padded decimals, appendDateTime sending
// each field through appendPadded; a number wider than width is written whole.
void appendPadded(std::string& out, long v, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = res.ptr - buf; n < width; ++n)
    out.push_back('0');
  out.append(buf, res.ptr);
}

void appendDateTime(std::string& out, const std::tm& tm, char dateSep, char between) {
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026 and 12.
  appendPadded(out, tm.tm_year + 1900, 4);
  out.push_back(dateSep);
  appendPadded(out, tm.tm_mon + 1, 2);
  out.push_back(dateSep);
  appendPadded(out, tm.tm_mday, 2);
  out.push_back(between);
  appendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  appendPadded(out, tm.tm_sec, 2);
}

}  // namespace lib::time
