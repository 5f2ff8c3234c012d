// RFC 3339 timestamps as text: "2026-12-15T12:00:00Z", "2026-12-15T12:00:00.5Z",
// "2026-12-15T13:00:00+01:00". Any thread (local time as the process's TZ says).
#pragma once

#include <chrono>
#include <string>

namespace lib::time {

enum class Zone {
  UTC,    // "Z"
  Local,  // the local offset, "+01:00", or "Z" where it is zero
};

enum class Fraction {
  None,   // whole seconds: the second the instant falls in
  Nanos,  // up to nine digits, trailing zeros dropped; none at all on a whole second
};

struct RFC3339Form {
  Zone zone = Zone::UTC;
  Fraction fraction = Fraction::None;
};

// t as RFC 3339 text in the given form; the default is UTC in whole seconds.
std::string formatRFC3339(std::chrono::system_clock::time_point t, RFC3339Form form = {});
void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t,
                   RFC3339Form form = {});

}  // namespace lib::time
