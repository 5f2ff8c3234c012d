#pragma once

// Guessing a body's content type from its first bytes, for answers that name none. Pure; any
// thread.

#include <string_view>

namespace lib::http {

// Bytes the sniffer looks at; callers need not pass more.
inline constexpr std::size_t kSniffLen = 512;

// The content type of a body judged from its first bytes, following the WHATWG MIME sniffing
// signatures: "text/html; charset=utf-8" for markup, "text/plain; charset=utf-8" for text
// without binary bytes, image, audio, font and archive types by their magic numbers, and
// "application/octet-stream" when nothing fits.
std::string_view detectContentType(std::string_view data);

}  // namespace lib::http
