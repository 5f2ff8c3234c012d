// The recordings list's HTML: the recordings table, the demo filter and the next-page link. Pure;
// any thread.
#include "site/recordings/list_page.hpp"

#include "lib/text/percent_encoding.hpp"
#include "lib/text/text.hpp"
#include "site/recordings/page.hpp"

namespace site::recordings {

// Builds the recordings list as one HTML string from a ListView that the caller has already
// filled, so nothing here reads the store or can report an error. renderList writes the filter
// form, then the table or a line saying why it is empty, then the pager, whose links come from
// listLink. A link carries the demo filter along with the cursor, so paging stays within the
// chosen demo: "pong" and 42 give /recordings?demo=pong&after=42, and an empty demo with 42 gives
// /recordings?after=42. Names are percent-encoded for the URL and HTML-escaped wherever they enter
// the markup.
std::string listLink(std::string_view demo, std::optional<std::int64_t> after) {
  std::string link = "/recordings";
  char sep = '?';
  if (!demo.empty()) {
    link += sep + std::string("demo=") + lib::text::percentEncode(demo);
    sep = '&';
  }
  if (after) link += sep + std::string("after=") + std::to_string(*after);
  return link;
}

std::string renderList(const ListView& v) {
  std::string out;
  // A size estimate to spare regrowth, not a limit: a page of 50 recordings reserves 4096 + 400 *
  // 50 = 24096 bytes.
  out.reserve(4096 + 400 * v.page.recordings.size());
  appendPageStart(out, v.nonce, "Recordings");
  out += "<h1>Recordings</h1>\n<p class=\"muted\">Runs your demos uploaded, newest first.</p>\n";

  // The form submits only demo, so changing the filter drops the cursor and starts again at the
  // newest recordings.
  out +=
      "<form class=\"filter\" method=\"get\" action=\"/recordings\"><div>"
      "<label for=\"demo\">Demo</label><select id=\"demo\" name=\"demo\">"
      "<option value=\"\">All demos</option>";
  for (const auto& d : v.demos) {
    out += "<option";
    if (d == v.demo) out += " selected";
    out += " value=\"" + lib::text::htmlEscape(d) + "\">" + lib::text::htmlEscape(d) + "</option>";
  }
  out += "</select></div><button class=\"btn\" type=\"submit\">Show</button></form>\n";

  if (v.page.recordings.empty()) {
    out += v.first ? (v.demo.empty() ? "<p class=\"muted\">No recordings yet.</p>\n"
                                     : "<p class=\"muted\">No recordings of this demo.</p>\n")
                   : "<p class=\"muted\">No older recordings.</p>\n";
  } else {
    out +=
        "<div class=\"scroll\"><table class=\"runs\">\n<caption class=\"muted\">Your "
        "recordings</caption>\n"
        "<thead><tr><th scope=\"col\">Demo</th><th scope=\"col\">Uploaded</th>"
        "<th scope=\"col\" class=\"n\">Frames</th><th scope=\"col\" class=\"n\">Events</th>"
        "<th scope=\"col\" class=\"n\">Size</th></tr></thead>\n<tbody>\n";
    for (const auto& r : v.page.recordings) {
      // The labels let a narrow screen show each recording as a short block instead of a wide row.
      out += "<tr><td class=\"demo\"><a href=\"/recordings/" + std::to_string(r.ID) + "\">" +
             lib::text::htmlEscape(r.Demo) + "</a></td><td class=\"when\">" +
             whenText(r.CreatedAt) + "</td><td class=\"n\" data-label=\"Frames\">" +
             countText(r.frames) + "</td><td class=\"n\" data-label=\"Events\">" +
             countText(r.Events) + "</td><td class=\"n\" data-label=\"Size\">" + sizeText(r.bytes) +
             "</td></tr>\n";
    }
    out += "</tbody></table></div>\n";
  }

  out += "<nav class=\"pager\" aria-label=\"Pages\"><span>";
  // The empty cursor leads back to the first page with the filter kept; escaping comes last
  // because the link may hold an ampersand.
  if (!v.first) out += "<a href=\"" + lib::text::htmlEscape(listLink(v.demo, {})) + "\">Newest</a>";
  out += "</span><span>";
  if (v.page.older) {
    out += "<a href=\"" + lib::text::htmlEscape(listLink(v.demo, v.page.older)) +
           "\">Older recordings</a>";
  }
  out += "</span></nav>\n";
  appendPageEnd(out, v.nonce);
  return out;
}

}  // namespace site::recordings
