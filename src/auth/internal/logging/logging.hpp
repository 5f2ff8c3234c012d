#pragma once

// The auth side's logger: JSON lines on standard output, more of them in "dev".

#include <string_view>

#include "lib/log/log.hpp"

namespace auth::logging {

// JSON lines on standard output; Debug and up in "dev", Info and up otherwise.
lib::log::LoggerPtr New(std::string_view env);

}  // namespace auth::logging
