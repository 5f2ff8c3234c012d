#pragma once

// A broken-down time written digit by digit, "2026-12-15T12:00:00" or "2026/12/15 12:00:00": the
// part the RFC 3339 text and the log's plain lines share. Any thread.

#include <ctime>
#include <string>

namespace lib::time {

// v in decimal, zero-padded to width digits.
void appendPadded(std::string& out, long v, int width);

// tm's date and time of day in whole seconds, zero-padded: the date's parts joined by dateSep,
// then between, then the time of day joined by ':'.
void appendDateTime(std::string& out, const std::tm& tm, char dateSep, char between);

}  // namespace lib::time
