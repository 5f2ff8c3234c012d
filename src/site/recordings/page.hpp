#pragma once

// What the recordings pages share: their head with the style sheet under the response's nonce,
// the top bar, and the small texts (times, sizes, counts) they show. Pure; any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace site::recordings {

// The document up to and including the opening of the page's card.
void appendPageStart(std::string& out, std::string_view nonce, std::string_view title);
// Closes the card; a script, when given, goes in an element with the nonce.
void appendPageEnd(std::string& out, std::string_view nonce, std::string_view script = {});

// "2026-12-16 03:17 UTC"
std::string whenText(std::chrono::system_clock::time_point t);
// "312 B", "4.0 KiB", "1.2 MiB"
std::string sizeText(std::int64_t bytes);
// "260,000"
std::string countText(std::int64_t n);

}  // namespace site::recordings
