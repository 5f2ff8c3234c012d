// The console's shared request reading and answers: query parameters, ids, times, validities,
// JSON, and the operations' refusals in the console's words. Any thread.
#include "auth/internal/console/params.hpp"

#include <charconv>

#include "auth/cmd/invite/cli.hpp"
#include "lib/time/duration.hpp"
#include "lib/time/rfc3339.hpp"

namespace auth::console {
namespace {

// Parses request text strictly and turns what goes wrong into answers. The typed Query readers
// fetch through value(), treat an absent and an empty parameter alike, and record a problem
// instead of failing, so a handler can read its parameters first and must then call refused()
// before it relies on them. The free parsers return nothing for bad text and leave the wording to
// their callers. Failures of the operations themselves go through answerFailure.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // Text that is too short ends here, so callers may probe fixed positions before they know its
  // length.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

bool readBody(lib::http::ResponseWriter& w, lib::http::Request& r,
              const std::function<void(lib::json::Fields&)>& fn) {
  // With an empty body fn is not called, so the caller's variables keep the values they had
  // before.
  auto body = r.readBody();
  // An empty body is an empty object: the changes that take nothing may be sent without one.
  if (body && body->empty()) return true;
  // A body that could not be read fails both tests and gets the same 400 as one that does not
  // decode.
  if (body && lib::json::decode(*body, fn)) return true;
  lib::http::error(w, "invalid body", 400);
  return false;
}

lib::json::Value timeOrNull(const std::optional<admin::Time>& t) {
  if (!t) return nullptr;
  return lib::time::formatRFC3339(*t);
}

std::optional<std::int64_t> parseID(std::string_view s) {
  // The largest int64 has nineteen digits, so eighteen cannot overflow. Refusing a leading zero
  // rules out 0 itself and leaves each id a single spelling.
  if (s.empty() || s.size() > 18 || s[0] == '0') return std::nullopt;
  // from_chars alone would accept a leading minus sign.
  if (s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return id;
}

std::optional<admin::Time> parseTime(std::string_view s) {
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  // s[4] and s[7] are read only after day was found at positions 8 and 9, which proves that there
  // are at least ten characters.
  if (!year || !month || !day || s[4] != '-' || s[7] != '-') return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year),
                                   std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Each part may be in digits and the date still not exist, as with 2026-02-30.
  if (!date.ok()) return std::nullopt;
  admin::Time t = std::chrono::sys_days(date);
  if (s.size() == 10) return t;
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // second was found at 17 and 18, so positions 10, 13 and 16 exist. A leap second is let through
  // and carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (!hour || !minute || !second || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':' || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  t += std::chrono::hours(*hour) + std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    std::int64_t nanos = 0;
    int scale = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are read past but dropped, which keeps nanos below one thousand
      // million.
      if (scale < 9) {
        nanos = nanos * 10 + (s[at] - '0');
        ++scale;
      }
      ++at;
    }
    if (at == start) return std::nullopt;
    // Brings the fraction to nanoseconds: .25 gives 25 at scale 2, and seven more factors of ten
    // make it 250000000.
    for (; scale < 9; ++scale)
      nanos *= 10;
    t += std::chrono::duration_cast<admin::Time::duration>(std::chrono::nanoseconds(nanos));
  }
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") return t;
  auto offHour = digits(zone, 1, 2), offMinute = digits(zone, 4, 2);
  // The length is tested first, so zone[0] and zone[3] are not read from a shorter zone. A time
  // with no zone at all, such as 2026-03-01T12:00:00, is refused here.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !offHour ||
      !offMinute || *offHour > 23 || *offMinute > 59) {
    return std::nullopt;
  }
  auto offset = std::chrono::hours(*offHour) + std::chrono::minutes(*offMinute);
  // The offset says how far local time runs ahead of UTC, so a plus is subtracted: 12:00:00+02:00
  // is 10:00:00 UTC.
  return zone[0] == '+' ? t - offset : t + offset;
}

std::optional<std::string> Query::value(std::string_view key) {
  auto raw = lib::http::rawQueryValue(raw_, key);
  if (!raw) return std::nullopt;
  auto decoded = lib::http::unescapeQueryValue(*raw);
  // A value that does not decode comes back empty, so its reader returns as if nothing had been
  // given; only the recorded problem tells the two apart.
  if (!decoded) problem(std::string(key) + ": malformed percent-encoding");
  return decoded.value_or("");
}

void Query::problem(std::string text) {
  if (problem_.empty()) problem_ = std::move(text);
}

bool Query::refused(lib::http::ResponseWriter& w) const {
  if (problem_.empty()) return false;
  lib::http::error(w, problem_, 400);
  return true;
}

std::string Query::text(std::string_view key, std::size_t maxBytes) {
  auto v = value(key).value_or("");
  // The limit counts decoded bytes, so %C3%A9 counts as two. Text that is too long is dropped
  // whole, not cut.
  if (v.size() > maxBytes) {
    problem(std::string(key) + " must be at most " + std::to_string(maxBytes) + " bytes");
    return "";
  }
  return v;
}

std::optional<std::int64_t> Query::id(std::string_view key) {
  auto v = value(key);
  if (!v || v->empty()) return std::nullopt;
  auto id = parseID(*v);
  if (!id) problem(std::string(key) + " must be a positive whole number");
  return id;
}

std::optional<bool> Query::flag(std::string_view key) {
  auto v = value(key);
  if (!v || v->empty()) return std::nullopt;
  if (*v == "true") return true;
  if (*v == "false") return false;
  problem(std::string(key) + " must be true or false");
  return std::nullopt;
}

std::optional<admin::Time> Query::time(std::string_view key) {
  auto v = value(key);
  if (!v || v->empty()) return std::nullopt;
  auto t = parseTime(*v);
  if (!t) {
    problem(std::string(key) +
            " must be a date (2026-03-01) or an RFC 3339 time (2026-03-01T12:00:00Z)");
  }
  return t;
}

std::optional<MemberStatus> Query::memberStatus(std::string_view key) {
  auto v = value(key);
  if (!v || v->empty()) return std::nullopt;
  auto s = parseMemberStatus(*v);
  if (!s) problem(std::string(key) + " must be active, pending or suspended");
  return s;
}

std::optional<admin::InviteState> Query::inviteState(std::string_view key) {
  auto v = value(key);
  if (!v || v->empty()) return std::nullopt;
  auto s = admin::parseInviteState(*v);
  if (!s) problem(std::string(key) + " must be pending, used, expired or revoked");
  return s;
}

std::string Query::role(std::string_view key) {
  auto v = value(key).value_or("");
  if (v.empty()) return v;
  if (auto st = admin::validateRoleName(v); !st) {
    problem("invalid " + std::string(key) + ": " + st.error().text());
    return "";
  }
  return v;
}

lib::Result<std::chrono::system_clock::duration> parseValidity(std::string_view field,
                                                               std::string_view text, bool days) {
  auto d = lib::time::parseDuration(text, {.leadingDays = days});
  const std::string quoted = std::string(field) + " \"" + std::string(text) + "\"";
  // A duration too large for the parser passes this test, so that it gets the same "too large"
  // answer as one whose expiry does not fit.
  if (!d && !lib::is(d.error(), lib::time::ErrDurationTooLarge)) {
    return lib::fail("invalid " + quoted + ": parse error (examples: 24h, 90m" +
                     (days ? ", 7d)" : ")"));
  }
  // The expiry is now + the validity: that sum must fit as well.
  if (!d || !invitecmd::expiryFits(*d)) return lib::fail("invalid " + quoted + ": too large");
  // d holds a value from here on, since a missing one was answered above.
  if (d->count() <= 0) return lib::fail("invalid " + quoted + ": must be positive");
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(*d);
}

void answerFailure(lib::http::ResponseWriter& w, const lib::log::Logger& log, std::string_view what,
                   const lib::Error& err) {
  struct Known {
    const lib::Sentinel* which;
    int status;
    const char* text;  // null: the error's own text, which names the bad input
  };
  // The first match decides the answer. A null text sends the error's own words to the client, so
  // an entry should have one only if those words are fit to show.
  static const Known kKnown[] = {
      {&admin::ErrUnknownMember, 404, "member not found"},
      {&admin::ErrUnknownSession, 404, "session not found"},
      {&admin::ErrSelfSuspend, 409, "cannot suspend yourself"},
      {&admin::ErrLastAdmin, 409, "cannot remove the last admin"},
      {&admin::ErrNotSuspended, 409, "not suspended"},
      {&admin::ErrMemberSuspended, 409, "account suspended"},
      {&admin::ErrMemberPending, 409, "registration not finished"},
      {&admin::ErrUnknownRole, 400, nullptr},
      {&admin::ErrInvalidInvite, 400, nullptr},
  };
  for (const auto& k : kKnown) {
    if (lib::is(err, *k.which)) {
      lib::http::error(w, k.text != nullptr ? std::string(k.text) : err.text(), k.status);
      return;
    }
  }
  // The error's detail goes to the log alone; the client gets a fixed sentence.
  log.error("console: " + std::string(what) + " failed", {{"error", err}});
  lib::http::error(w, "internal server error", 500);
}

}  // namespace auth::console
