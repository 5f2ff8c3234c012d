// Asset paths joined to a module directory. The first line of the input is a base directory of
// the fuzzer's choosing, the rest the path as the router hands it over. Whatever comes back lies
// at or under the base; and under a clean absolute base, as module directories are, every path
// joins (a ".." can never climb out of it, so there is nothing to refuse).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "site/content.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkInside(std::string_view base, const std::string& joined) {
  check(joined == base || joined.starts_with(std::string(base) + "/"));
  check(joined.find('\0') == std::string::npos || base.find('\0') != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view base = input.substr(0, nl);
  std::string_view rel = nl == std::string_view::npos ? input : input.substr(nl + 1);

  if (auto joined = site::safeJoin(base, rel)) checkInside(base, *joined);

  for (std::string_view clean : {"/srv/content/vontra-demo-orbit", "/c", "content/vontra-app-x"}) {
    auto joined = site::safeJoin(clean, rel);
    check(joined.has_value() || rel.find('\0') != std::string_view::npos);
    if (!joined) continue;
    checkInside(clean, *joined);
    check(site::cleanFilePath(*joined) == *joined);
  }
  return 0;
}
