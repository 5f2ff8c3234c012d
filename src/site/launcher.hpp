#pragma once

// The launcher page: the member's demos and apps in two columns, as HTML built by hand. Pure;
// any thread.

#include <string>
#include <string_view>
#include <vector>

#include "site/module.hpp"

namespace site {

// Whether the top bar links to the admin console: only for members holding the admin role, so
// that the console's existence does not show to anyone else.
enum class ConsoleLink { Hidden, Shown };

// The launcher page for a user and the split catalogue; every inserted value is escaped for
// where it lands (HTML text, or a path segment inside an attribute).
std::string renderSwitcher(std::string_view nonce, std::string_view username,
                           const std::vector<Module>& demos, const std::vector<Module>& apps,
                           ConsoleLink console);

}  // namespace site
