#pragma once

// The Content-Security-Policy of the site's own pages. Any thread.

#include <string>
#include <string_view>

namespace site {

// The launcher's, module pages' and recordings pages' policy, with nonce for their inline
// scripts and styles.
std::string csp(std::string_view nonce);

}  // namespace site
