// The recordings pages' shared head, style sheet, top bar and short texts for times, sizes and
// counts. Pure; any thread.
#include "site/recordings/page.hpp"

#include <cstdio>
#include <ctime>

#include "lib/text/text.hpp"

namespace site::recordings {
namespace {

// The launcher's look: its colours, card and type, with tables and charts for the data.
constexpr std::string_view kStyle = R"css(
*{box-sizing:border-box}
body{margin:0;background:#0f0f17;color:#e0e0e0;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;line-height:1.4}
a{color:#a48bff}
.wrap{max-width:1040px;margin:0 auto;padding:1rem}
.top{display:flex;justify-content:flex-end;gap:1.25rem;align-items:center;padding:.5rem 0 1rem}
.top form{margin:0}
.logout{background:none;border:0;padding:0;font:inherit;color:#a48bff;cursor:pointer}
.logout:hover{text-decoration:underline}
.card{background:#1a1a2e;border-radius:16px;padding:2rem}
h1{margin:0 0 .5rem;font-size:1.6rem;overflow-wrap:anywhere}
h2{font-size:.8rem;text-transform:uppercase;letter-spacing:.08em;color:#a0a0a0;margin:2rem 0 .75rem}
.muted{color:#a0a0a0}
.filter{display:flex;flex-wrap:wrap;gap:.5rem;align-items:end;margin:1rem 0}
.filter label{display:block;font-size:.85rem;color:#a0a0a0;margin-bottom:.3rem}
select{background:#12121f;color:#e0e0e0;border:1px solid #3a3a52;border-radius:8px;padding:.5rem .7rem;font:inherit;max-width:100%}
.btn{background:#6a48f0;color:#fff;border:0;border-radius:8px;padding:.55rem 1rem;font:inherit;font-weight:600;cursor:pointer}
.btn:hover{opacity:.85}
.btn.danger{background:none;border:1px solid #f87171;color:#f87171}
.scroll{overflow-x:auto}
table{border-collapse:collapse;width:100%;font-size:.9rem}
th,td{text-align:left;padding:.45rem .5rem;border-bottom:1px solid #2a2a3e;vertical-align:top}
th{color:#a0a0a0;font-weight:600;font-size:.8rem}
td.n,th.n{text-align:right;white-space:nowrap}
td.demo{overflow-wrap:break-word;word-break:break-word}
.pager{display:flex;justify-content:space-between;margin-top:1rem}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.3rem 1rem;margin:1rem 0}
dt{color:#a0a0a0}
dd{margin:0;overflow-wrap:anywhere}
.actions{display:flex;flex-wrap:wrap;gap:.75rem;align-items:center;margin:1rem 0}
.actions form{margin:0}
pre{background:#12121f;border-radius:8px;padding:.75rem;overflow-x:auto;font-size:.8rem;margin:0;white-space:pre-wrap;overflow-wrap:anywhere}
.chart{margin:0 0 1.5rem}
.chart svg{display:block;width:100%;height:auto;background:#12121f;border-radius:8px}
.chart figcaption{font-size:.85rem;color:#a0a0a0;margin-top:.3rem}
.axis path{stroke:#34344a;stroke-width:1}
.axis text{fill:#a8a8b8;font-size:13px}
.line{fill:none;stroke-width:1.5;stroke-linejoin:round}
.ev path{fill:#e0e0e0;stroke:none}
.ev path.evl{stroke:#e0e0e0;stroke-opacity:.35;stroke-dasharray:3 3;fill:none}
.ev:hover path,.ev:focus path{fill:#fff;stroke-opacity:1}
.ev:focus{outline:none}
.ev:focus-visible path{stroke:#fff;stroke-width:2}
.tip{min-height:1.2em;font-size:.85rem;margin:.2rem 0 0;overflow-wrap:anywhere}
@media (max-width:600px){.card{padding:1rem}.wrap{padding:.5rem}.axis text{font-size:21px}
.runs thead{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}
.runs tr{display:grid;grid-template-columns:repeat(3,auto);justify-content:start;gap:0 1rem;padding:.5rem 0;border-bottom:1px solid #2a2a3e}
.runs td{border:0;padding:.1rem 0;text-align:left}
.runs td.demo,.runs td.when{grid-column:1/-1}
.runs td[data-label]::before{content:attr(data-label) " ";color:#a0a0a0}}
)css";

}  // namespace

// Writes everything up to the open card, so it must be paired with appendPageEnd, which closes the
// same main and div; whatever the caller appends in between becomes the card's content. The title
// and nonce are escaped here: pass them plain, since text that is already escaped would show its
// entities.
void appendPageStart(std::string& out, std::string_view nonce, std::string_view title) {
  out +=
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += lib::text::htmlEscape(title);
  out += " — ";
  out += lib::text::htmlEscape(SITE_DOMAIN);
  out += "</title>\n<style nonce=\"";
  out += lib::text::htmlEscape(nonce);
  out += "\">";
  // Appended unescaped on purpose: browsers do not decode entities inside a style element, so an
  // escaped quote in a font name or a content rule would break that rule. The nonce on the element
  // must match the one in the response's policy for the styles to apply.
  out += kStyle;
  // Logging out changes state, so it is a form that posts rather than a link; the logout class
  // only makes its button look like one.
  out +=
      "</style>\n</head>\n<body>\n<div class=\"wrap\">\n<nav class=\"top\" aria-label=\"Site\">"
      "<a href=\"/\">Launcher</a><a href=\"/recordings\">Recordings</a>"
      "<form method=\"post\" action=\"/auth/logout\">"
      "<button class=\"logout\" type=\"submit\">Logout</button></form></nav>\n"
      "<main class=\"card\">\n";
}

// Closes what appendPageStart opened, in reverse order. An empty script leaves the script element
// out altogether.
void appendPageEnd(std::string& out, std::string_view nonce, std::string_view script) {
  out += "</main>\n</div>\n";
  if (!script.empty()) {
    out += "<script nonce=\"";
    out += lib::text::htmlEscape(nonce);
    out += "\">";
    // The script goes in as it is, because entities are not decoded there either. It must
    // therefore be fixed text of the program without a closing script tag in it, never text taken
    // from a recording.
    out += script;
    out += "</script>\n";
  }
  out += "</body>\n</html>\n";
}

// Formats in UTC whatever the server's time zone, and drops the seconds: 03:17:59 shows as 03:17.
// gmtime_r fills the caller's own tm, where plain gmtime would share one between threads.
std::string whenText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  // strftime returns the length written, or 0 if the text does not fit, which would give an empty
  // string. The usual result is 20 characters, well inside the buffer.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return std::string(buf, n);
}

std::string sizeText(std::int64_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return buf;
}

// Groups the digits of the absolute value and puts the sign back last. Were the sign among the
// digits, -123 would count as four characters and come out as "-,123".
std::string countText(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three.
    // For 1234567 that is at i = 1 (six left) and i = 4 (three left), giving "1,234,567". The test
    // on i keeps a six-digit number from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace site::recordings
