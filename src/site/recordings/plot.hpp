#pragma once

// Line charts as inline SVG: one value column against frame, drawn from its min/max buckets,
// with round-number ticks, event markers that name their event on hover and focus, and a title
// and summary for readers that do not see the picture. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "site/recordings/downsample.hpp"

namespace site::recordings {

// The drawing's size in SVG units; it scales to the width it is given.
inline constexpr int kChartWidth = 640;
inline constexpr int kChartHeight = 220;
// Pixel columns of the plot area, one bucket each.
inline constexpr std::size_t kPlotColumns = 286;

// Ticks at multiples of 1, 2 or 5 × 10^n, about target of them, from the multiple at or below lo
// to the one at or above hi (the axis then spans exactly those).
std::vector<double> niceTicks(double lo, double hi, int target);
// Ticks inside [lo, hi] only, for an axis whose ends are fixed.
std::vector<double> innerTicks(double lo, double hi, int target);
// A tick's text with as many decimals as its step needs: 0.2, 15, -1.5, 2e+12.
std::string tickLabel(double v, double step);

// Where events fall on the frame axis: grouped so that markers never crowd, each group shown by
// its first event.
struct Marker {
  double x = 0;
  std::size_t count = 0;
  std::string text;  // the first event's frame and text
};

// The markers' SVG, the same for every chart of a recording (they share the frame axis).
std::string markersSvg(const std::vector<Marker>& markers, double x0, double x1);

struct ChartInput {
  std::string name;
  std::string colour;  // stroke colour
  double x0 = 0, x1 = 0;
  const MinMax* series = nullptr;
  double min = 0, max = 0;  // of the values drawn
};

// A <figure> with the chart and its summary line; id makes its element ids unique in the page.
void appendChart(std::string& out, const ChartInput& in, std::string_view markers, std::size_t id);

// Okabe–Ito colours that read on the site's dark cards, in the order charts take them.
std::string_view chartColour(std::size_t i);

}  // namespace site::recordings
