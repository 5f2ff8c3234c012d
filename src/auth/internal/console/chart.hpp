#pragma once

// The overview's chart: sign-ins and failed attempts per day as an inline SVG bar chart, drawn
// with presentation attributes only (the pages' policy allows no style attributes), with a title
// and a summary for readers that do not see the picture. Pure; any thread.

#include <string>
#include <vector>

#include "auth/admin.hpp"

namespace auth::console {

// The drawing's size in SVG units; it scales to the width it is given.
inline constexpr int kChartWidth = 640;
inline constexpr int kChartHeight = 220;

// Okabe–Ito colours that read on the site's dark cards: sign-ins, failed attempts.
inline constexpr std::string_view kSignInColour = "#56b4e9";
inline constexpr std::string_view kFailedColour = "#e69f00";

// A <figure> with the chart, its legend and its summary line; days oldest first.
std::string signInChart(const std::vector<admin::DayCount>& days);

}  // namespace auth::console
