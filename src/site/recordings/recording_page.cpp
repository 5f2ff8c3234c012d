// A recording's page: its facts and downloads, the schema and first events laid out, and the
// charts. Pure; any thread.
#include "site/recordings/recording_page.hpp"

#include "lib/text/text.hpp"
#include "site/recordings/page.hpp"
#include "site/recordings/pretty.hpp"

namespace site::recordings {
namespace {

// The most of a schema or an event the page lays out; the downloads have them whole.
constexpr std::size_t kSchemaText = 16 * 1024;
// Applies to each event, so the 100 rows of the table hold about 100 KiB of event text at most,
// before escaping.
constexpr std::size_t kEventText = 1024;

// Shows a marker's text under its chart while it has the pointer or the focus; the marker's
// <title> already serves pointers without script.
constexpr std::string_view kScript = R"js(
(function(){
  function tip(ev,on){
    var g=ev.target.closest&&ev.target.closest('.ev');if(!g)return;
    var fig=g.closest('figure');var p=fig&&fig.querySelector('.tip');if(!p)return;
    var t=g.querySelector('title');p.textContent=on&&t?t.textContent:'';
  }
  document.addEventListener('focusin',function(e){tip(e,true);});
  document.addEventListener('focusout',function(e){tip(e,false);});
  document.addEventListener('mouseover',function(e){tip(e,true);});
  document.addEventListener('mouseout',function(e){tip(e,false);});
})();
)js";

}  // namespace

// Builds the whole page in one string, between appendPageStart and appendPageEnd. The view's
// series must be set even for a recording without frames. Texts from the upload (demo, schema,
// events) are escaped where they are inserted; keep that for new fields.
std::string renderRecording(const RecordingView& v) {
  const Recording& r = v.recording;
  std::string id = std::to_string(r.ID);
  std::string out;
  // Only a starting capacity, to save regrowing while the charts are added; longer pages still
  // fit.
  out.reserve(64 * 1024);
  appendPageStart(out, v.nonce, "Recording " + id);
  out +=
      "<h1>" + lib::text::htmlEscape(r.Demo) + " <span class=\"muted\">#" + id + "</span></h1>\n";
  out += "<dl><dt>Demo</dt><dd>" + lib::text::htmlEscape(r.Demo) + "</dd><dt>Uploaded</dt><dd>" +
         whenText(r.CreatedAt) + "</dd><dt>Frames</dt><dd>" + countText(r.frames) +
         "</dd><dt>Events</dt><dd>" + countText(r.Events) + "</dd><dt>Size</dt><dd>" +
         sizeText(r.bytes) + "</dd></dl>\n";
  // The id is digits only, so it goes into the paths unescaped. Deleting is a form that posts, so
  // merely following or prefetching a link cannot remove a recording.
  out += "<div class=\"actions\"><a href=\"/recordings/" + id +
         ".csv\" download>Frames as CSV</a><a href=\"/recordings/" + id +
         "/events.ndjson\" download>Events as NDJSON</a><a href=\"/recordings/" + id +
         ".json\" download>Whole upload as JSON</a><form method=\"post\" action=\"/recordings/" +
         id +
         "/delete\"><button class=\"btn danger\" type=\"submit\">Delete recording</button>"
         "</form></div>\n";

  out += "<h2>Schema</h2>\n";
  if (v.schema) {
    // Laid out and cut first, escaped second: the other way round the cut could fall inside an
    // entity, and the limit would count escapes.
    out += "<pre>" + lib::text::htmlEscape(prettyJSON(*v.schema, kSchemaText)) + "</pre>\n";
  } else {
    out += "<p class=\"muted\">No schema.</p>\n";
  }

  out += "<h2>Plots</h2>\n";
  const Series& s = *v.series;
  if (s.rows() == 0 || s.columns() == 0) {
    out += "<p class=\"muted\">No frame values to plot.</p>\n";
  } else {
    // Takes the full column count, not just the kept ones, because columnNames compares it with
    // the length of the schema's list. With 12 columns and 13 names it drops the leading frame
    // name; given 8 it would miss that and could shift the labels.
    auto names = columnNames(v.schema, s.columns());
    // Built once for all charts, since they share the frame range.
    std::string markers = markersSvg(v.markers, s.x0(), s.x1());
    for (std::size_t c = 0; c < s.kept(); ++c) {
      ChartInput in{
          .name = names[c], .colour = std::string(chartColour(c)), .x0 = s.x0(), .x1 = s.x1()};
      // Also fills in.min and in.max, so it must come before appendChart. The chart input only
      // points at mm, which lives until the end of this turn of the loop.
      MinMax mm = s.downsample(c, kPlotColumns, in.min, in.max);
      in.series = &mm;
      appendChart(out, in, markers, c);
    }
    if (s.columns() > s.kept()) {
      out += "<p class=\"muted\">" + std::to_string(s.columns() - s.kept()) +
             " more value columns are not drawn; the CSV download has them all.</p>\n";
    }
  }

  out += "<h2>Events</h2>\n";
  if (v.events.empty()) {
    out += "<p class=\"muted\">No events.</p>\n";
  } else {
    // r.Events is the recording's total, while v.events holds only the first rows, so the note
    // appears just when some are left out.
    if (r.Events > static_cast<std::int64_t>(v.events.size())) {
      out += "<p class=\"muted\">The first " +
             countText(static_cast<std::int64_t>(v.events.size())) + " of " + countText(r.Events) +
             " events; the NDJSON download has them all.</p>\n";
    }
    out +=
        "<div class=\"scroll\"><table><thead><tr><th scope=\"col\" class=\"n\">Frame</th>"
        "<th scope=\"col\">Data</th></tr></thead><tbody>\n";
    for (const auto& e : v.events) {
      // An event may have no frame; it is listed with a dash here, while MarkerGroups leaves it
      // off the charts.
      out += "<tr><td class=\"n\">" + (e.Frame ? std::to_string(*e.Frame) : std::string("—")) +
             "</td><td><pre>" + lib::text::htmlEscape(prettyJSON(e.data, kEventText)) +
             "</pre></td></tr>\n";
    }
    out += "</tbody></table></div>\n";
  }
  // One set of listeners on the document serves the markers of all charts, filling the tip
  // paragraph that appendChart leaves empty under each.
  appendPageEnd(out, v.nonce, kScript);
  return out;
}

}  // namespace site::recordings
