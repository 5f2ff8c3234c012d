// Percent-encoding (RFC 3986 §2.1) for the parts of a URL: a path, a path segment, a query value.
// Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace lib::text {

// s with every byte percent-encoded ("%2F", upper-case hex) except the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and those in keep, which stand as they are. keep is the caller's
// choice for the part of the URL the text goes into: a path segment may hold "!$&'()*+,;=:@"
// bare, a query value is safest with none of them.
std::string percentEncode(std::string_view s, std::string_view keep = {});

}  // namespace lib::text
