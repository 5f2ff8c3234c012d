// RFC 3339 text from a time point, written digit by digit (no strftime buffer to size).
#include "lib/time/rfc3339.hpp"

#include "lib/time/date_time.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace lib::time {

void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t, RFC3339Form form) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  auto frac = (ns - secs).count();
  const auto tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (form.zone == Zone::Local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  appendDateTime(out, tm, '-', 'T');
  if (form.fraction == Fraction::Nanos && frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0')
      --n;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  }
  const long offset = form.zone == Zone::Local ? tm.tm_gmtoff : 0;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // Whole minutes: an offset with seconds (some zones' local mean time) loses them.
  const long abs = std::labs(offset);
  out.push_back(offset < 0 ? '-' : '+');
  appendPadded(out, abs / 3600, 2);
  out.push_back(':');
  appendPadded(out, (abs % 3600) / 60, 2);
}

std::string formatRFC3339(std::chrono::system_clock::time_point t, RFC3339Form form) {
  std::string out;
  out.reserve(32);
  appendRFC3339(out, t, form);
  return out;
}

}  // namespace lib::time
