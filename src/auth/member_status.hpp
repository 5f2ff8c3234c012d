#pragma once

// Where a member's account stands: the one type the code compares, with the texts the database,
// the JSON answers and the operator's commands use at the edges. Any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace auth {

enum class MemberStatus : std::uint8_t {
  Pending,    // invited or enrolling: not yet enough sign-in methods to be let in
  Active,     // may sign in
  Suspended,  // set and lifted only by the operator; no sign-in, enrolment or activation
};

constexpr std::string_view statusText(MemberStatus s) {
  switch (s) {
    case MemberStatus::Pending:
      return "pending";
    case MemberStatus::Active:
      return "active";
    case MemberStatus::Suspended:
      return "suspended";
  }
  return "pending";
}

// nullopt for a text that names no status.
constexpr std::optional<MemberStatus> parseMemberStatus(std::string_view text) {
  for (auto s : {MemberStatus::Pending, MemberStatus::Active, MemberStatus::Suspended}) {
    if (statusText(s) == text) return s;
  }
  return std::nullopt;
}

// A stored status: the column has no constraint, and a text that is not one of ours has always
// been treated as neither active nor suspended, that is, as pending.
constexpr MemberStatus storedMemberStatus(std::string_view text) {
  return parseMemberStatus(text).value_or(MemberStatus::Pending);
}

}  // namespace auth
