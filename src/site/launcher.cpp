// The launcher page's HTML and style, every inserted value escaped for its place. Pure; any
// thread.
#include "site/launcher.hpp"

#include "lib/text/percent_encoding.hpp"
#include "lib/text/text.hpp"

namespace site {
namespace {

// Builds the launcher page as one string. renderSwitcher writes the head, the top bar and the card
// in page order, then has appendColumn add the demos and after them the apps. The style below goes
// in as it stands, while the nonce, the user name and the modules' names, labels and descriptions
// pass through htmlEscape on the way. No state outlives a call, so the page depends on the
// arguments and the constants alone.
constexpr std::string_view kStyle = R"css(
*{box-sizing:border-box}
body{margin:0;background:#0f0f17;color:#e0e0e0;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.wrap{max-width:832px;margin:0 auto;padding:1rem}
.top{display:flex;justify-content:flex-end;align-items:baseline;gap:1.25rem;padding:.5rem 0 1rem}
.top a{color:#7c5cfc;text-decoration:none}
.top a:hover{text-decoration:underline}
.top form{margin:0}
.logout{background:none;border:0;padding:0;font:inherit;color:#7c5cfc;cursor:pointer}
.logout:hover{text-decoration:underline}
.card{background:#1a1a2e;border-radius:16px;padding:2rem}
h1{margin:0 0 .5rem;font-size:1.6rem}
.muted{color:#888}
.cols{display:flex;gap:1.5rem;margin-top:1.5rem}
.col{flex:1;min-width:0}
h2{font-size:.75rem;text-transform:uppercase;letter-spacing:.08em;color:#888;margin:0 0 .75rem}
.mod{display:block;background:#000;border-radius:10px;padding:.8rem 1rem;margin-bottom:.6rem;color:#7c5cfc;text-decoration:none}
.mod:hover{outline:1px solid #7c5cfc}
.mod small{display:block;color:#888;font-size:.75rem;margin-top:.2rem}
.mod .desc{display:block;color:#e0e0e0;font-size:.85rem;margin-top:.35rem;line-height:1.35}
@media (max-width:600px){.cols{flex-direction:column}}
)css";

// Everything but the characters a path segment may hold as they are is percent-encoded.
constexpr std::string_view kSegmentKeep = "!$&'()*+,;=:@";

// title and empty are written without escaping, so callers must pass fixed text there, as
// renderSwitcher does. prefix must end in "/", because the module's name follows it directly.
void appendColumn(std::string& out, std::string_view title, std::string_view prefix,
                  const std::vector<Module>& mods, std::string_view empty) {
  out += "<section class=\"col\"><h2>";
  out += title;
  out += "</h2>";
  if (mods.empty()) {
    out += "<p class=\"muted\">";
    out += empty;
    out += "</p>";
  }
  for (const auto& m : mods) {
    out += "<a class=\"mod\" href=\"";
    // The order matters: percent-encoding first keeps the name a single path segment, then HTML
    // escaping covers what kSegmentKeep lets through, such as "&" and the single quote. A module
    // "a/b" under "/demos/" links to "/demos/a%2Fb/". The closing slash makes relative links on
    // the module's page resolve inside its own path.
    out += lib::text::htmlEscape(std::string(prefix) +
                                 lib::text::percentEncode(m.Name, kSegmentKeep) + "/");
    out += "\">";
    out += lib::text::htmlEscape(m.Label);
    out += "<small>";
    out += lib::text::htmlEscape(m.Name);
    out += "</small>";
    if (!m.description.empty()) {
      out += "<span class=\"desc\">";
      out += lib::text::htmlEscape(m.description);
      out += "</span>";
    }
    out += "</a>";
  }
  out += "</section>";
}

}  // namespace

std::string renderSwitcher(std::string_view nonce, std::string_view username,
                           const std::vector<Module>& demos, const std::vector<Module>& apps,
                           ConsoleLink console) {
  std::string out;
  // An estimate that saves regrowing, not a limit: five modules reserve 2048 + 200 * 5 = 3048
  // bytes, and a longer page still fits.
  out.reserve(2048 + 200 * (demos.size() + apps.size()));
  out +=
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += lib::text::htmlEscape(SITE_DOMAIN);
  out += "</title>\n<style nonce=\"";
  // Must be the nonce given to csp() for the same response: that policy admits inline styles by
  // nonce alone, so with another value the browser drops the style.
  out += lib::text::htmlEscape(nonce);
  out += "\">";
  out += kStyle;
  out +=
      "</style>\n</head>\n<body>\n<div class=\"wrap\">\n<nav class=\"top\">"
      "<a href=\"/recordings\">Recordings</a>";
  // Decides the link and nothing more; whoever serves /admin has to check the role itself.
  if (console == ConsoleLink::Shown) out += "<a href=\"/admin\">Admin</a>";
  // Logging out is a form with a button because it is a POST, which a plain link cannot send.
  out +=
      "<a href=\"/account\">Account</a>"
      "<form method=\"post\" action=\"/auth/logout\">"
      "<button class=\"logout\" type=\"submit\">Logout</button></form></nav>\n"
      "<main class=\"card\">\n<h1>";
  out += lib::text::htmlEscape(SITE_DOMAIN);
  out += "</h1>\n<p class=\"muted\">Signed in as <b>";
  out += lib::text::htmlEscape(username);
  out += "</b>. Pick a demo or app to launch:</p>\n<div class=\"cols\">";
  appendColumn(out, "Demos", "/demos/", demos, "No demos installed.");
  appendColumn(out, "Apps", "/apps/", apps, "No apps installed.");
  out += "</div>\n</main>\n</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace site
