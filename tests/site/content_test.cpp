/*
 * Checks how content names and paths are turned into labels, categories, file paths and launcher
 * links. The naming and path tests run tables of inputs through one or two functions and compare
 * the exact results. The launcher tests render a whole page and search its HTML for fragments that
 * must or must not be there. No test shares state with another, so their order does not matter.
 */
#include "site/content.hpp"

#include <gtest/gtest.h>

#include "site/launcher.hpp"

namespace site {
namespace {

// A prefix is dropped from the label only when something follows it, but it sets the category
// either way. Matching is case-sensitive, just one prefix is removed, and a name with no known
// prefix counts as a demo.
TEST(Naming, LabelsAndCategories) {
  struct Case {
    const char* name;
    const char* label;
    const char* category;
  };
  const Case cases[] = {
      {"vontra-demo-particles", "particles", "demo"},
      {"vontra-app-notes", "notes", "app"},
      {"sandbox", "sandbox", "demo"},
      {"vontra-app-", "vontra-app-", "app"},
      {"vontra-demo-", "vontra-demo-", "demo"},
      {".hidden", ".hidden", "demo"},
      {"vontra-demo-vontra-app-x", "vontra-app-x", "demo"},
      {"Vontra-App-x", "Vontra-App-x", "demo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labelFor(c.name), c.label) << c.name;
    EXPECT_EQ(categoryFor(c.name), c.category) << c.name;
  }
}

// The relative part is resolved as if it began at the root, so ".." cannot climb past the base:
// "../../etc/passwd" becomes "/etc/passwd" and lands under "/srv/m".
TEST(SafeJoin, StaysInsideTheBase) {
  struct Case {
    const char* rel;
    const char* want;  // null: refused (never, with a clean base)
  };
  const Case cases[] = {
      {"js/app.js", "/srv/m/js/app.js"},
      {"", "/srv/m"},
      {".", "/srv/m"},
      {"a/../b", "/srv/m/b"},
      {"../../etc/passwd", "/srv/m/etc/passwd"},
      {"/etc/passwd", "/srv/m/etc/passwd"},
      {"a//b/./c/", "/srv/m/a/b/c"},
      {"..", "/srv/m"},
  };
  for (const auto& c : cases) {
    auto got = safeJoin("/srv/m", c.rel);
    ASSERT_TRUE(got) << c.rel;
    EXPECT_EQ(*got, c.want) << c.rel;
  }
  // A base that is not clean is still guarded by the prefix test.
  EXPECT_FALSE(safeJoin("/srv/m/..", "x")) << "joined path leaves the literal base";
  // The explicit length of 11 keeps the NUL byte and the ".png" after it; without it the string
  // would end at "app.js" and be accepted.
  EXPECT_FALSE(safeJoin("/srv/m", std::string("app.js\0.png", 11)));
  // Relative bases, as a relative content directory gives them, join like absolute ones.
  EXPECT_EQ(safeJoin("content/m", "js/../a.js").value_or("refused"), "content/m/a.js");
  EXPECT_EQ(safeJoin("content/m", "../../x").value_or("refused"), "content/m/x");
}

// Cleaning works on the text alone. A ".." at the root vanishes, but one that leads a relative
// path stays: in "a/../.." the first cancels "a" and the second remains.
TEST(CleanFilePath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/", "a/b"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"./x/./y", "x/y"},
      {"/srv//m/", "/srv/m"},
      // Already clean, or nearly so.
      {"/srv/m", "/srv/m"},
      {"a", "a"},
      {"/a/.b/c..", "/a/.b/c.."},
      {"a/", "a"},
      {"/a/.", "/a"},
      {"//", "/"},
      {"/a/..", "/"},
      {".", "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanFilePath(c.in), c.want) << c.in;
}

TEST(Launcher, EscapesByContext) {
  std::vector<Module> demos = {{"a\"<b>&'c d?e", "<i>label</i>", "demo"}};
  std::string page = renderSwitcher("NONCE+/==", "<script>&", demos, {}, ConsoleLink::Hidden);
  EXPECT_NE(page.find("<style nonce=\"NONCE+/==\">"), std::string::npos);
  EXPECT_NE(page.find("Signed in as <b>&lt;script&gt;&amp;</b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;i&gt;label&lt;/i&gt;"), std::string::npos);
  // The name is a path segment inside an attribute: percent-encoded, then entity-escaped.
  EXPECT_NE(page.find("href=\"/demos/a%22%3Cb%3E&amp;&#39;c%20d%3Fe/\""), std::string::npos)
      << page;
  EXPECT_NE(page.find("No apps installed."), std::string::npos);
  EXPECT_EQ(page.find("No demos installed."), std::string::npos);
  // The user name holds "<script>" too, so this also fails if it is written unescaped.
  EXPECT_EQ(page.find("<script"), std::string::npos) << "the launcher has no script";
}

TEST(Launcher, TopBarLinksToTheAccountPageBesideLogout) {
  for (auto console : {ConsoleLink::Hidden, ConsoleLink::Shown}) {
    std::string page = renderSwitcher("N", "ann", {}, {}, console);
    // Without a "<nav" in the page, substr throws and the test fails there.
    auto nav = page.substr(page.find("<nav"), page.find("</nav>") - page.find("<nav"));
    EXPECT_NE(nav.find("<a href=\"/account\">Account</a>"), std::string::npos) << nav;
    EXPECT_NE(nav.find(">Logout</button>"), std::string::npos) << nav;
    // The console is named to its admins only, nowhere else on the page.
    bool shown = console == ConsoleLink::Shown;
    EXPECT_EQ(nav.find("<a href=\"/admin\">Admin</a>") != std::string::npos, shown) << nav;
    EXPECT_EQ(page.find("/admin") != std::string::npos, shown) << page;
  }
}

}  // namespace
}  // namespace site
