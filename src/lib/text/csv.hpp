// CSV cells as RFC 4180 writes them, and the formula-safe form for text from outside, so that
// every download of the site follows one set of rules. Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace lib::text {

// A CSV field, quoted when it holds a comma, a quote or a line break (quotes doubled inside).
void appendCsvField(std::string& out, std::string_view s);

// A CSV field of text from outside. A spreadsheet runs a cell that starts with = + - @ (or with
// a tab or carriage return before one) as a formula: such a cell starts with a quote, which the
// spreadsheet shows as text and hides.
void appendCsvText(std::string& out, std::string_view s);

}  // namespace lib::text
