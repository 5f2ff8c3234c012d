// The overview's bar chart of sign-ins and failed attempts per day. Pure; any thread.
#include "auth/internal/console/chart.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace auth::console {
namespace {

// The margins leave a plot of 584 by 162 units: 640 - 44 - 12 wide and 220 - 28 - 30 high. The
// left margin holds the value labels, the top one the legend and the bottom one the dates, so
// shrinking one squeezes its text.
constexpr double kLeft = 44, kRight = 12, kTop = 28, kBottom = 30;
constexpr double kPlotW = kChartWidth - kLeft - kRight;
constexpr double kPlotH = kChartHeight - kTop - kBottom;

// Rounds to tenths and drops a trailing ".0" to keep the markup short: 64.83 becomes "64.8" and 44
// becomes "44".
void appendNum(std::string& out, double v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.1f", std::round(v * 10) / 10);
  std::string_view s(buf, static_cast<std::size_t>(n));
  if (s.ends_with(".0")) s.remove_suffix(2);
  out += s;
}

// A step of 1, 2 or 5 × 10^n that splits [0, max] into at most 5 parts.
std::int64_t tickStep(std::int64_t max) {
  std::int64_t step = 1;
  for (;;) {
    for (std::int64_t m : {1, 2, 5}) {
      // For 23 the steps 1 and 2 reach only 5 and 10, while 5 reaches 25 and is returned; for 60
      // the first round ends at 25, then 10 reaches 50 and 20 is returned.
      if (max <= 5 * step * m) return step * m;
    }
    step *= 10;
  }
}

// "Mar 5": the axis labels.
std::string shortDate(admin::Time day) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring to whole days gives the UTC calendar date, whatever the time of day in the value.
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(day)};
  return std::string(kMonths[static_cast<unsigned>(d.month()) - 1]) + " " +
         std::to_string(static_cast<unsigned>(d.day()));
}

// "2026-03-05": the bars' own titles.
std::string isoDate(admin::Time day) {
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(day)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// SVG's y grows downwards, so a bar that stands on the baseline (y = 190) starts at 190 - h: a
// height of 81 gives y = 109.
void bar(std::string& out, double x, double w, double h, std::string_view colour) {
  out += "<rect x=\"";
  appendNum(out, x);
  out += "\" y=\"";
  appendNum(out, kTop + kPlotH - h);
  out += "\" width=\"";
  appendNum(out, w);
  out += "\" height=\"";
  appendNum(out, h);
  out += "\" fill=\"";
  out += colour;
  out += "\"/>";
}

}  // namespace

std::string signInChart(const std::vector<admin::DayCount>& days) {
  // max is the tallest single bar, not a day's sum, because the two bars stand side by side.
  std::int64_t signIns = 0, failed = 0, max = 0;
  for (const auto& d : days) {
    signIns += d.signIns;
    failed += d.failed;
    max = std::max({max, d.signIns, d.failed});
  }
  // With no events at all the scale still runs from 0 to 1; a top of 0 would make heightOf divide
  // by zero.
  const std::int64_t step = tickStep(std::max<std::int64_t>(max, 1));
  // Rounds the maximum up to a whole number of steps, so the highest grid line is at or above
  // every bar: 12 with step 5 gives (12 + 4) / 5 = 3 steps, a top of 15.
  const std::int64_t top = ((std::max<std::int64_t>(max, 1) + step - 1) / step) * step;
  auto heightOf = [&](std::int64_t v) { return static_cast<double>(v) / top * kPlotH; };

  std::string summary = "Last " + std::to_string(days.size()) +
                        " days: " + plural(signIns, "sign-in", "sign-ins") + ", " +
                        plural(failed, "failed attempt", "failed attempts");
  // A positive max also proves that days is not empty, which the dereference of busiest relies on.
  if (max > 0) {
    // Days are ranked by both counts together; on a tie max_element keeps the first, which is the
    // oldest day.
    auto busiest = std::max_element(days.begin(), days.end(), [](const auto& a, const auto& b) {
      return a.signIns + a.failed < b.signIns + b.failed;
    });
    summary += "; busiest day " + isoDate(busiest->day) + " (" +
               plural(busiest->signIns, "sign-in", "sign-ins") + ", " +
               plural(busiest->failed, "failed", "failed") + ")";
  }
  summary += ".";

  std::string out;
  out.reserve(8192);
  out += "<figure class=\"chart\"><svg viewBox=\"0 0 " + std::to_string(kChartWidth) + " " +
         std::to_string(kChartHeight) +
         "\" role=\"img\" aria-labelledby=\"signins-t signins-s\" font-size=\"11\" "
         "font-family=\"system-ui, sans-serif\"><title id=\"signins-t\">Sign-ins and failed "
         "attempts per day</title>";

  // Legend.
  out += "<g aria-hidden=\"true\" fill=\"currentColor\">";
  // The legend's positions are literals: x = 44 repeats kLeft and must be changed along with it.
  out += "<rect x=\"44\" y=\"8\" width=\"10\" height=\"10\" fill=\"";
  out += kSignInColour;
  out += "\"/><text x=\"58\" y=\"17\">Sign-ins</text>";
  out += "<rect x=\"124\" y=\"8\" width=\"10\" height=\"10\" fill=\"";
  out += kFailedColour;
  out += "\"/><text x=\"138\" y=\"17\">Failed attempts</text></g>";

  // Grid and value labels.
  out += "<g aria-hidden=\"true\" stroke=\"currentColor\" stroke-opacity=\"0.25\">";
  // The bound is inclusive and top is a multiple of step, so the last line falls exactly on the
  // plot's upper edge. The grid is written before the bars, which therefore paint over it.
  for (std::int64_t v = 0; v <= top; v += step) {
    double y = kTop + kPlotH - heightOf(v);
    out += "<path d=\"M";
    appendNum(out, kLeft);
    out += ",";
    appendNum(out, y);
    out += "H";
    appendNum(out, kLeft + kPlotW);
    out += "\"/>";
  }
  out += "</g><g aria-hidden=\"true\" fill=\"currentColor\" text-anchor=\"end\">";
  for (std::int64_t v = 0; v <= top; v += step) {
    out += "<text x=\"";
    appendNum(out, kLeft - 6);
    out += "\" y=\"";
    // The extra 4 units lower the text's baseline so that the 11-unit figures sit centred on their
    // grid line.
    appendNum(out, kTop + kPlotH - heightOf(v) + 4);
    out += "\">" + std::to_string(v) + "</text>";
  }
  out += "</g>";

  // The bars: a pair a day, each day with its figures as a title for pointers.
  const double slot = days.empty() ? kPlotW : kPlotW / static_cast<double>(days.size());
  // Thirty days give slots of about 19.5 units and bars of about 7.8; a very long range still gets
  // bars 1 unit wide.
  const double barW = std::max(1.0, slot * 0.4);
  out += "<g>";
  for (std::size_t i = 0; i < days.size(); ++i) {
    const auto& d = days[i];
    // A tenth of the slot stays free on each side of the pair, whose two bars take 0.4 each.
    double x = kLeft + slot * static_cast<double>(i) + slot * 0.1;
    out += "<g><title>" + isoDate(d.day) + ": " + plural(d.signIns, "sign-in", "sign-ins") + ", " +
           plural(d.failed, "failed attempt", "failed attempts") + "</title>";
    bar(out, x, barW, heightOf(d.signIns), kSignInColour);
    bar(out, x + barW, barW, heightOf(d.failed), kFailedColour);
    out += "</g>";
  }
  out += "</g>";

  // Dates under the first bar of every week, and the last day.
  out += "<g aria-hidden=\"true\" fill=\"currentColor\" text-anchor=\"middle\">";
  for (std::size_t i = 0; i < days.size(); ++i) {
    // For 30 days the indexes 0, 7, 14, 21 and 28 are labelled, and 29 is dropped by the next
    // check, being one slot after 28. For 26 days the last index, 25, is four slots after 21 and
    // keeps its label.
    if (i % 7 != 0 && i + 1 != days.size()) continue;
    if (i + 1 == days.size() && i % 7 != 0 && i % 7 < 4) continue;  // too close to the last label
    out += "<text x=\"";
    appendNum(out, kLeft + slot * (static_cast<double>(i) + 0.5));
    out += "\" y=\"";
    appendNum(out, kChartHeight - 10);
    out += "\">" + shortDate(days[i].day) + "</text>";
  }
  // The caption's id is the one the svg's aria-labelledby names, so the visible summary doubles as
  // the picture's description; the two ids must change together.
  out += "</g></svg><figcaption id=\"signins-s\">" + summary + "</figcaption></figure>";
  return out;
}

}  // namespace auth::console
