// Line charts as SVG: round-number ticks, one path through each column's min and max, and
// event markers. Pure; any thread.
#include "site/recordings/plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lib/text/text.hpp"

namespace site::recordings {
namespace {

// Margins around the plot area, in SVG units: the left one holds the value labels, the top one the
// markers' triangles, the bottom one the frame ticks and labels. What remains is 570 by 174, so
// each of the 286 columns is about two units wide.
constexpr double kLeft = 58, kRight = 12, kTop = 16, kBottom = 30;
constexpr double kPlotW = kChartWidth - kLeft - kRight;
constexpr double kPlotH = kChartHeight - kTop - kBottom;

// Rounds span / target up to 1, 2 or 5 times a power of ten, or to the next power. A span of 44
// with target 5 gives raw 8.8 and mag 1; none of 1, 2, 5 reaches it, so the step is 10. The span
// must be above zero, as its logarithm is taken; both callers handle lo == hi first.
double niceStep(double span, int target) {
  double raw = span / std::max(1, target);
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    // The small tolerance keeps a raw step that rounding left just above 0.2 from jumping to 0.5.
    if (m * mag >= raw * (1 - 1e-9)) return m * mag;
  }
  return 10 * mag;
}

void appendNum(std::string& out, double v) {
  char buf[32];
  // One decimal is finer than the eye can tell at this size and keeps the paths short; whole
  // numbers lose even that, so 58 is written "58" and not "58.0".
  double r = std::round(v * 10) / 10;
  int n = r == std::floor(r) ? std::snprintf(buf, sizeof buf, "%.0f", r)
                             : std::snprintf(buf, sizeof buf, "%.1f", r);
  out.append(buf, static_cast<std::size_t>(n));
}

double xAt(double x, double x0, double x1) {
  // With a single frame there is no range to divide by, so it sits in the middle, at 343. The
  // negated comparison also catches NaN. Otherwise x0 lands on 58 and x1 on 628.
  if (!(x1 > x0)) return kLeft + kPlotW / 2;
  return kLeft + (x - x0) / (x1 - x0) * kPlotW;
}

// The figures quoted in titles and summaries: up to 6 significant digits.
std::string figure(double v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.6g", v);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Rounds outward, so the first and last ticks enclose the data: 3 to 47 with target 5 gives step
// 10 and ticks 0 to 50. A range that is reversed or not finite gives no ticks, and callers must
// cope with that.
std::vector<double> niceTicks(double lo, double hi, int target) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || hi < lo) return {};
  if (hi == lo) {
    // A flat series still needs an axis with height: 50 becomes 45 to 55, and 0 becomes -1 to 1.
    double pad = lo == 0 ? 1 : std::abs(lo) / 10;
    lo -= pad;
    hi += pad;
  }
  double step = niceStep(hi - lo, target);
  // The nudge of 1e-9 absorbs division error: a bound that is a multiple but computes as
  // 2.9999999999 stays at 3 instead of adding an empty step below. The same is done at the top.
  double first = std::floor(lo / step + 1e-9);
  double last = std::ceil(hi / step - 1e-9);
  std::vector<double> out;
  // Multiplying a counter by the step avoids the error that repeated adding builds up. The cap of
  // 64 also ends the loop when k is so large that adding 1 no longer changes it.
  for (double k = first; k <= last && out.size() < 64; ++k)
    out.push_back(k * step);
  return out;
}

// The inward counterpart of niceTicks: 3 to 47 with target 6 gives 10, 20, 30 and 40. A
// single-valued range gets one tick on that value rather than padding, since the axis ends do not
// move.
std::vector<double> innerTicks(double lo, double hi, int target) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || hi < lo) return {};
  if (hi == lo) return {lo};
  double step = niceStep(hi - lo, target);
  double first = std::ceil(lo / step - 1e-9);
  double last = std::floor(hi / step + 1e-9);
  std::vector<double> out;
  for (double k = first; k <= last && out.size() < 64; ++k)
    out.push_back(k * step);
  return out;
}

std::string tickLabel(double v, double step) {
  char buf[48];
  // Catches the zero tick, including the negative zero that rounding up a small negative bound
  // yields, which would print as "-0".
  if (std::abs(v) < step / 2) return "0";
  double mag = std::abs(v);
  if (mag >= 1e7 || step < 1e-6) {
    int n = std::snprintf(buf, sizeof buf, "%g", v);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // The step's size sets the decimals: 0.2 needs one, 0.05 needs two, 1 and above none.
  // Subtracting 1e-9 keeps a step of 0.01 at two decimals if its logarithm comes out slightly off.
  int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string_view chartColour(std::size_t i) {
  static constexpr std::string_view kColours[] = {"#56B4E9", "#E69F00", "#009E73", "#F0E442",
                                                  "#CC79A7", "#D55E00", "#0072B2"};
  // Wraps round after seven colours, so an eighth chart takes the first colour again. The view
  // points into static storage and stays valid.
  return kColours[i % std::size(kColours)];
}

// x0 and x1 must be the range the charts are drawn with, or the markers will not line up with the
// curves. No markers gives an empty string, which appendChart can insert as it is.
std::string markersSvg(const std::vector<Marker>& markers, double x0, double x1) {
  std::string out;
  if (markers.empty()) return out;
  out += "<g class=\"evs\">";
  for (const auto& m : markers) {
    double x = xAt(m.x, x0, x1);
    std::string label = m.text;
    // The count includes the event whose text is shown, hence the minus one: 3 reads "(and 2 more
    // events here)", 2 reads "(and 1 more event here)". Escaping comes after this, so Marker::text
    // must be plain.
    if (m.count > 1) {
      label += " (and " + std::to_string(m.count - 1) + " more event" + (m.count == 2 ? "" : "s") +
               " here)";
    }
    // Focusable, and named by its title, so a keyboard reaches the same text a pointer does.
    out += "<g class=\"ev\" tabindex=\"0\" role=\"img\"><title>";
    out += lib::text::htmlEscape(label);
    out += "</title><path class=\"evl\" d=\"M";
    appendNum(out, x);
    out += ",";
    appendNum(out, kTop);
    out += "V";
    appendNum(out, kTop + kPlotH);
    out += "\"/><path d=\"M";
    appendNum(out, x);
    out += ",";
    appendNum(out, kTop);
    // A triangle with its tip at the top edge of the plot and its base 9 units higher, in the top
    // margin, where it covers no data.
    out += "l-5,-9h10z\"/></g>";
  }
  out += "</g>";
  return out;
}

// The series pointer must be set. The name is escaped once, here, and reused in the title and the
// summary; the markers are inserted as finished SVG, so they must come from markersSvg.
void appendChart(std::string& out, const ChartInput& in, std::string_view markers, std::size_t id) {
  const MinMax& s = *in.series;
  std::string sid = "c" + std::to_string(id);
  std::string name = lib::text::htmlEscape(in.name);
  std::string summary = name + ": " + std::to_string(s.points()) + " points";
  if (s.points() > 0) {
    summary += ", min " + figure(in.min) + ", max " + figure(in.max) + ", frames " + figure(in.x0) +
               " to " + figure(in.x1);
  }

  // The value axis runs from the first tick to the last, which holds the whole series. If min or
  // max is not finite there are no ticks, and the range 0 to 1 keeps yAt from dividing by zero.
  auto yticks = niceTicks(in.min, in.max, 5);
  double y0 = yticks.empty() ? 0 : yticks.front();
  double y1 = yticks.empty() ? 1 : yticks.back();
  double ystep = yticks.size() > 1 ? yticks[1] - yticks[0] : 1;
  // SVG's y grows downwards, so the top value y1 maps to 16 and the bottom value y0 to 190.
  auto yAt = [&](double v) { return kTop + (y1 - v) / (y1 - y0) * kPlotH; };
  auto xticks = innerTicks(in.x0, in.x1, 6);
  double xstep = xticks.size() > 1 ? xticks[1] - xticks[0] : 1;

  out += "<figure class=\"chart\"><svg viewBox=\"0 0 ";
  out += std::to_string(kChartWidth) + " " + std::to_string(kChartHeight);
  out += "\" role=\"group\" aria-labelledby=\"" + sid + "t\" aria-describedby=\"" + sid +
         "s\"><title id=\"" + sid + "t\">" + name + " against frame</title>";

  // Grid and tick labels: decoration for those who read the summary instead.
  out += "<g class=\"axis\" aria-hidden=\"true\">";
  for (double t : yticks) {
    double y = yAt(t);
    out += "<path d=\"M";
    appendNum(out, kLeft);
    out += ",";
    appendNum(out, y);
    out += "H";
    appendNum(out, kLeft + kPlotW);
    out += "\"/><text x=\"";
    appendNum(out, kLeft - 6);
    out += "\" y=\"";
    appendNum(out, y + 4);
    out += "\" text-anchor=\"end\">" + tickLabel(t, ystep) + "</text>";
  }
  for (double t : xticks) {
    double x = xAt(t, in.x0, in.x1);
    out += "<path d=\"M";
    appendNum(out, x);
    out += ",";
    appendNum(out, kTop + kPlotH);
    out += "v5\"/><text x=\"";
    appendNum(out, x);
    out += "\" y=\"";
    appendNum(out, kChartHeight - 8);
    out += "\" text-anchor=\"middle\">" + tickLabel(t, xstep) + "</text>";
  }
  out += "</g>";

  // The line through each column's extremes, in the order they came.
  out += "<path class=\"line\" aria-hidden=\"true\" stroke=\"";
  out += in.colour;
  out += "\" d=\"";
  const auto& buckets = s.buckets();
  double colW = kPlotW / static_cast<double>(buckets.size());
  bool started = false;
  for (std::size_t c = 0; c < buckets.size(); ++c) {
    const Bucket& b = buckets[c];
    // An empty column adds no vertex, so the line runs straight across the gap to the next column
    // with data.
    if (b.count == 0) continue;
    // Drawn at the column's centre, as its extremes may come from different frames. A single frame
    // uses xAt's middle position instead, where its marker also falls.
    double x = in.x1 > in.x0 ? kLeft + (static_cast<double>(c) + 0.5) * colW : xAt(in.x0, 0, 0);
    // Visiting the extremes in the order they occurred keeps a rise a rise: the stroke enters at
    // the earlier one and leaves for the next column from the later one.
    double first = b.minFirst ? b.min : b.max;
    double second = b.minFirst ? b.max : b.min;
    out += started ? "L" : "M";
    started = true;
    appendNum(out, x);
    out += ",";
    appendNum(out, yAt(first));
    // Several values in a column give a vertical stroke between the extremes; one value needs only
    // its single vertex. If it is the whole series, the second vertex is moved one unit right, as
    // a bare move draws nothing.
    if (b.count > 1 || s.points() == 1) {
      // A lone point still needs a stroke to be seen.
      out += "L";
      appendNum(out, x + (b.count > 1 ? 0 : 1));
      out += ",";
      appendNum(out, yAt(second));
    }
  }
  out += "\"/>";
  // After the line, so that markers are painted over it and receive the pointer first.
  out += markers;
  out += "</svg><figcaption id=\"" + sid + "s\">" + summary +
         "</figcaption><p class=\"tip\" aria-live=\"polite\"></p></figure>";
}

}  // namespace site::recordings
