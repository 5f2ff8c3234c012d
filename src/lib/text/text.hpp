#pragma once

// Text helpers shared across the tree: Unicode trimming, UTF-8 cutting, SQL timestamps, HTML
// escapes, quoting for logs and escaping for terminals. Pure; any thread.

#include <chrono>
#include <string>
#include <string_view>

namespace lib::text {

// Unicode white space as conventionally defined (ASCII space and controls \t\n\v\f\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), trimmed from both
// ends of UTF-8 text. Invalid UTF-8 is never treated as space.
std::string_view trimSpace(std::string_view s);

// s as valid UTF-8 (each byte that starts no valid sequence becomes U+FFFD), cut on a character
// boundary to at most maxBytes.
std::string utf8Prefix(std::string_view s, std::size_t maxBytes);

// Every occurrence of from replaced by to, left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// "2026-12-15 12:00:00.123456+00": a UTC time with microseconds, as SQL timestamps take it.
std::string timestampUTC(std::chrono::system_clock::time_point t);

// & ' < > " as HTML entities (&amp; &#39; &lt; &gt; &#34;), for text and attribute values.
std::string htmlEscape(std::string_view s);

// Whether every element of the '/'-separated path p is a name: none empty, "." or "..". Paths
// that pass need no cleaning.
bool plainPathElements(std::string_view p);

std::string asciiLower(std::string_view s);
bool asciiEqualFold(std::string_view a, std::string_view b);

// Whether a character is shown as it is in quoted text. An approximation of "printable":
// controls, format characters, separators other than the space, private use and noncharacters
// are not.
bool printableRune(char32_t r);
// s in double quotes with escapes for what is not printable: \" \\ \a \b \f \n \r \t \v, \xNN
// for other control bytes and for bytes that start no character, \uNNNN or \UNNNNNNNN for
// characters that are not printable. The quoted form of error texts and plain-text log lines.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// s for an operator's terminal, where text from outside (a passkey's name, a user agent, an
// audit detail) must not move the cursor, retitle the window or start a line of its own. C0
// controls, line ends included, and DEL become \xNN; C1 controls \u0080..\u009f; each byte that
// starts no character \xNN, since a terminal reading bytes takes a lone 0x9B for CSI. The
// backslash itself is doubled, so that an escape in the output always stands for one of these.
// Everything else, other scripts included, is left as it is.
std::string escapeControls(std::string_view s);

}  // namespace lib::text
