// The Content-Security-Policy of the site's own pages. Any thread.
#include "site/csp.hpp"

namespace site {

std::string csp(std::string_view nonce) {
  std::string n(nonce);
  return "default-src 'none'; script-src 'nonce-" + n +
         "' 'self' 'wasm-unsafe-eval'; style-src 'nonce-" + n +
         "'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'";
}

}  // namespace site
