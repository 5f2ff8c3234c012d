#pragma once

// The recordings list: a member's recordings newest first, a page at a time, with a demo filter.
// Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "site/recordings/store.hpp"

namespace site::recordings {

struct ListView {
  std::string nonce;
  std::string demo;                // the filter, "" for all
  std::vector<std::string> demos;  // to pick from
  Page page;
  bool first = true;  // the newest page
};

std::string renderList(const ListView& v);

// "/recordings?demo=..&after=..": the list's own links, query values escaped.
std::string listLink(std::string_view demo, std::optional<std::int64_t> after);

}  // namespace site::recordings
