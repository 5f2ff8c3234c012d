#pragma once

// The numbers of a stored frame row, {"v":[...]}: as the text of the list's items (for the
// downloads, which copy them as they are) or as doubles (for the charts). Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace site::recordings {

// The items of "v" joined by commas, as stored ("0.5,3"; "" for an empty list). False when the
// data holds no list of numbers under "v".
bool valuesText(std::string_view data, std::string& out);
// The same numbers read as doubles, appended to out.
bool parseValues(std::string_view data, std::vector<double>& out);

}  // namespace site::recordings
