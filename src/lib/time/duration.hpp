// Durations as text: "1h30m0s" written, "90m" or "1.5h" read. Pure functions, any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace lib::time {

// In the chain of a duration's error when the text is well formed but names more than
// std::chrono::nanoseconds holds (about 292 years either way).
inline const Sentinel ErrDurationTooLarge{"too large"};

struct DurationSyntax {
  // A first part of whole days, unsigned and before anything else ("400d", "1d12h"), as the
  // operator's commands take ages; what follows it is read as a duration of its own, sign
  // included ("1d-2h" is 22 hours). Days are 24 hours.
  bool leadingDays = false;
};

// Decimal numbers with optional fractions and units (h, m, s, ms, us, µs, ns), optionally
// signed: "48h", "1h30m", "1.5h", "-90m", "0". Errors read `time: invalid duration "10x"`,
// `time: missing unit in duration "10"`, `time: unknown unit "d" in duration "1d"`. A value past
// what nanoseconds hold, in any part or in their sum, fails with ErrDurationTooLarge
// (`time: invalid duration "2562048h": too large`), never wraps; at the limits the value is
// exact. Fraction digits below a nanosecond are dropped.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s, DurationSyntax syntax = {});

// Hours, minutes and seconds with unit letters, the seconds with their fraction, trailing
// zeros dropped: "168h0m0s", "1h30m0s", "59m12s", "1.5s"; under a second one unit: "250ms",
// "1.5µs", "7ns"; "0s". What parseDuration reads back to the same value.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace lib::time
