// Authenticator names by AAGUID: a binary search over the compiled-in table, whose order the
// build checks. Any thread.
#include "auth/internal/aaguid/aaguid.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace auth::aaguid {
namespace {

struct Entry {
  std::array<unsigned char, 16> id;
  std::string_view name;
};

constexpr Entry kEntries[] = {
#include "auth/internal/aaguid/names.inc"
};

// The lookup is a binary search, so a hand edit that breaks the order must not build.
static_assert(std::ranges::is_sorted(kEntries, std::ranges::less{}, &Entry::id));
static_assert(std::ranges::adjacent_find(kEntries, std::ranges::equal_to{}, &Entry::id) ==
              std::ranges::end(kEntries));

}  // namespace

std::string_view name(std::string_view aaguid) {
  if (aaguid.size() != 16) return {};
  auto below = [](const Entry& e, std::string_view key) {
    return std::memcmp(e.id.data(), key.data(), e.id.size()) < 0;
  };
  const auto* it = std::lower_bound(std::begin(kEntries), std::end(kEntries), aaguid, below);
  if (it == std::end(kEntries) || std::memcmp(it->id.data(), aaguid.data(), 16) != 0) return {};
  return it->name;
}

}  // namespace auth::aaguid
