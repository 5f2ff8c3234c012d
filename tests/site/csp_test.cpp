/*
 * Compares the whole policy text, so a changed directive or a nonce missing from either place
 * fails the test.
 */
#include "site/csp.hpp"

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(Csp, NonceInBothPlaces) {
  EXPECT_EQ(csp("abc=="),
            "default-src 'none'; script-src 'nonce-abc==' 'self' 'wasm-unsafe-eval'; style-src "
            "'nonce-abc=='; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
            "base-uri 'none'");
}

}  // namespace
}  // namespace site
