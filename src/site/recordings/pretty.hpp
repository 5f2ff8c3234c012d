#pragma once

// JSON text laid out for reading: two-space indents, one member or item a line, every scalar as
// it was written. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace site::recordings {

// Text that is not JSON comes back as it is. Output longer than maxBytes is cut there (at a
// character boundary) and ends in "…".
std::string prettyJSON(std::string_view text, std::size_t maxBytes);

}  // namespace site::recordings
