#pragma once

// What the console's handlers share: reading a request's query and path, answering JSON, and
// turning the operations' refusals into the console's answers. Any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/admin.hpp"
#include "lib/errors/errors.hpp"
#include "lib/http/http.hpp"
#include "lib/http/json_answer.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"

namespace auth::console {

using lib::http::writeJSON;
// A JSON body into the fields fn declares; false (and 400 "invalid body" answered) when it is
// unreadable or does not decode.
bool readBody(lib::http::ResponseWriter& w, lib::http::Request& r,
              const std::function<void(lib::json::Fields&)>& fn);

// RFC 3339 text (UTC, whole seconds), or null.
lib::json::Value timeOrNull(const std::optional<admin::Time>& t);

// A positive id as paths and cursors write it: digits only, no sign, no leading zero.
std::optional<std::int64_t> parseID(std::string_view s);
// "2026-03-01T12:00:00Z", with a fraction or an offset as RFC 3339 allows, or a bare date
// "2026-03-01" (its midnight, UTC).
std::optional<admin::Time> parseTime(std::string_view s);

// The query's parameters, each checked as it is read; the first bad one's text is kept for the
// 400 answer.
class Query {
 public:
  explicit Query(const lib::http::Request& r) : raw_(r.rawQuery) {}

  // The value, or empty when absent.
  std::string text(std::string_view key, std::size_t maxBytes = 256);
  std::optional<std::int64_t> id(std::string_view key);
  std::optional<bool> flag(std::string_view key);
  std::optional<admin::Time> time(std::string_view key);
  std::optional<MemberStatus> memberStatus(std::string_view key);
  std::optional<admin::InviteState> inviteState(std::string_view key);
  // A role name, or empty.
  std::string role(std::string_view key);

  // Answers 400 with the first problem found; false when there was none.
  bool refused(lib::http::ResponseWriter& w) const;
  void problem(std::string text);

 private:
  std::optional<std::string> value(std::string_view key);

  std::string raw_;
  std::string problem_;
};

// A validity as the tools take one: "24h", "90m", also "7d" when days is set; positive, with an
// expiry the clock can hold. The error says what is wrong, naming the field.
lib::Result<std::chrono::system_clock::duration> parseValidity(std::string_view field,
                                                               std::string_view text, bool days);

// The answer to an operation's failure: the console's words for the refusals the operations
// name (404 unknown member or session, 409 for the rules, 400 for bad input), else 500 and a
// log line naming what failed.
void answerFailure(lib::http::ResponseWriter& w, const lib::log::Logger& log, std::string_view what,
                   const lib::Error& err);

}  // namespace auth::console
