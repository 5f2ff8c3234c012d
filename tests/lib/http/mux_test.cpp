/*
 * Checks how ServeMux picks a handler, fills in wildcards, redirects, and answers 404 or 405, as
 * well as which patterns it refuses to register. Test handlers answer with their own pattern and
 * wildcard values, so the body of an answer tells which route was taken. Most tables go through
 * check(), which sends each request both straight to serve() and through route() first, because
 * the two paths must agree. The last test covers cleanPath(), which turns a path into its
 * canonical form.
 */
#include "lib/http/mux.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib::http {
namespace {

// A copy of what the writer held, so it can be examined after the request and the writer are gone.
struct Answer {
  int status = 0;
  std::string body;
  Header header;
};

// The mux's answer to a request. routedFirst: as the server has it, route() first, then serve()
// answering from the match route() made.
Answer answer(const ServeMux& mux, const std::string& method, const std::string& target,
              bool routedFirst = false) {
  Request r;
  r.method = method;
  EXPECT_TRUE(r.setTarget(target)) << target;
  // The returned options are not needed here; what matters is the match that route() leaves in the
  // request for serve() to use.
  if (routedFirst) mux.route(r);
  ResponseWriter w;
  mux.serve(w, r);
  Answer a{w.status(), "", w.header()};
  for (const auto& seg : w.body())
    a.body += seg.text;
  return a;
}

// Each handler answers with its pattern and the wildcard values it was given.
Handler named(std::string pattern, std::vector<std::string> wildcards = {}) {
  // The lambda captures copies, because the mux keeps the handler long after the arguments of
  // named() are gone.
  return [pattern, wildcards](ResponseWriter& w, Request& r) {
    std::string out = pattern;
    for (const auto& name : wildcards) {
      out += " " + name + "=" + std::string(r.pathValue(name));
    }
    w.write(out);
  };
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves just this helper: the
// calling test runs on without the route.
void mustHandle(ServeMux& mux, const std::string& pattern, std::vector<std::string> wild = {}) {
  auto st = mux.handle(pattern, named(pattern, std::move(wild)));
  ASSERT_TRUE(st) << pattern << ": " << st.error().text();
}

// The site's own table, plus patterns that exercise precedence.
class SiteMux : public ::testing::Test {
 protected:
  void SetUp() override {
    mustHandle(mux, "GET /");
    mustHandle(mux, "GET /healthz");
    mustHandle(mux, "POST /auth/logout");
    mustHandle(mux, "GET /demos/{module}/", {"module"});
    mustHandle(mux, "GET /demos/{module}/assets/{path...}", {"module", "path"});
    mustHandle(mux, "GET /exact/{$}");
    mustHandle(mux, "GET /a/b/z");
    mustHandle(mux, "GET /a/{x}/c", {"x"});
    mustHandle(mux, "HEAD /only-head");
  }
  // gtest builds a new fixture object for each test, so routes added in one do not reach another.
  ServeMux mux;
};

// A null pointer means that the field is not checked, while an empty string demands an empty
// value.
struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;      // exact body, or nullptr to skip
  const char* location;  // Location header, or nullptr
  const char* allow;     // Allow header, or nullptr
};

// Served directly and after route() alike.
void check(const ServeMux& mux, const Case& c) {
  for (bool routedFirst : {false, true}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (routedFirst ? " (routed first)" : ""));
    Answer a = answer(mux, c.method, c.target, routedFirst);
    EXPECT_EQ(a.status, c.status);
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.location) {
      EXPECT_EQ(a.header.get("Location"), c.location);
    }
    if (c.allow) {
      EXPECT_EQ(a.header.get("Allow"), c.allow);
    }
  }
}

TEST_F(SiteMux, RoutesByMostSpecificPattern) {
  // A literal segment beats a wildcard, yet a literal that leads nowhere must not end the search:
  // /a/b/c shares "b" with /a/b/z but has to come back to /a/{x}/c with x=b. {$} matches just the
  // path ending at that slash, so /exact/more falls to the catch-all. HEAD runs the GET handler,
  // and its text stays in the writer.
  const Case cases[] = {
      {"GET", "/healthz", 200, "GET /healthz", nullptr, nullptr},
      {"HEAD", "/healthz", 200, "GET /healthz", nullptr, nullptr},
      {"GET", "/no/such/page", 200, "GET /", nullptr, nullptr},
      {"GET", "/demos/x/", 200, "GET /demos/{module}/ module=x", nullptr, nullptr},
      {"GET", "/demos/x/deep/link", 200, "GET /demos/{module}/ module=x", nullptr, nullptr},
      {"GET", "/demos/x/assets/js/app.js", 200,
       "GET /demos/{module}/assets/{path...} module=x path=js/app.js", nullptr, nullptr},
      {"GET", "/demos/x/assets/", 200,
       "GET /demos/{module}/assets/{path...} module=x path=", nullptr, nullptr},
      // Escaped slashes stay inside their segment; values come out decoded.
      {"GET", "/demos/a%2Fb/", 200, "GET /demos/{module}/ module=a/b", nullptr, nullptr},
      {"GET", "/demos/x/assets/a%2Fb%20c", 200,
       "GET /demos/{module}/assets/{path...} module=x path=a/b c", nullptr, nullptr},
      {"GET", "/demos/%78/", 200, "GET /demos/{module}/ module=x", nullptr, nullptr},
      {"GET", "/exact/", 200, "GET /exact/{$}", nullptr, nullptr},
      {"GET", "/exact/more", 200, "GET /", nullptr, nullptr},
      {"GET", "/a/b/z", 200, "GET /a/b/z", nullptr, nullptr},
      {"GET", "/a/b/c", 200, "GET /a/{x}/c x=b", nullptr, nullptr},
      {"HEAD", "/only-head", 200, "HEAD /only-head", nullptr, nullptr},
  };
  for (const auto& c : cases)
    check(mux, c);
}

TEST_F(SiteMux, RedirectsToSubtreeAndCleanPaths) {
  // Redirects come from a missing final slash or from an unclean path, and the query is carried
  // over in both. For /demos/x/. both apply: cleaning gives /demos/x, which matches only with a
  // slash, so the client is sent straight to /demos/x/ in one step.
  const Case cases[] = {
      {"GET", "/demos/x", 301, "<a href=\"/demos/x/\">Moved Permanently</a>.\n\n", "/demos/x/",
       nullptr},
      {"GET", "/demos/x?a=1&b=2", 301, nullptr, "/demos/x/?a=1&b=2", nullptr},
      {"HEAD", "/demos/x", 301, "", "/demos/x/", nullptr},
      {"GET", "/exact", 301, nullptr, "/exact/", nullptr},
      {"GET", "/a//b?q=1", 301, nullptr, "/a/b?q=1", nullptr},
      {"GET", "/demos/x/../y/", 301, nullptr, "/demos/y/", nullptr},
      {"GET", "/demos/./x/", 301, nullptr, "/demos/x/", nullptr},
      {"GET", "/demos/x/.", 301, nullptr, "/demos/x/", nullptr},
      {"GET", "/healthz/..", 301, nullptr, "/", nullptr},
      {"POST", "//auth/logout", 301, "", "/auth/logout", nullptr},
  };
  for (const auto& c : cases)
    check(mux, c);
  // HEAD announces the type of the page that GET would send, though its body is empty; a
  // redirected POST has no page and so no type.
  Answer head = answer(mux, "HEAD", "/demos/x");
  EXPECT_EQ(head.header.get("Content-Type"), "text/html; charset=utf-8");
  Answer post = answer(mux, "POST", "//auth/logout");
  EXPECT_FALSE(post.header.has("Content-Type"));
}

TEST_F(SiteMux, MethodNotAllowedListsMethods) {
  // Allow joins the methods of every pattern that covers the path, sorted, with HEAD added
  // wherever GET is allowed. For DELETE /auth/logout that is POST from the exact route plus GET
  // and HEAD from the catch-all.
  const Case cases[] = {
      // Only the catch-all covers these paths.
      {"POST", "/no/such", 405, "Method Not Allowed\n", nullptr, "GET, HEAD"},
      {"post", "/", 405, "Method Not Allowed\n", nullptr, "GET, HEAD"},
      {"PUT", "/healthz", 405, nullptr, nullptr, "GET, HEAD"},
      // A GET of a POST-only path falls to the catch-all instead.
      {"GET", "/auth/logout", 200, "GET /", nullptr, nullptr},
      {"DELETE", "/auth/logout", 405, nullptr, nullptr, "GET, HEAD, POST"},
  };
  for (const auto& c : cases)
    check(mux, c);
  Answer a = answer(mux, "POST", "/no/such");
  EXPECT_EQ(a.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header.get("X-Content-Type-Options"), "nosniff");
}

TEST(ServeMux, NotFoundWithoutCatchAll) {
  ServeMux mux;
  mustHandle(mux, "GET /healthz");
  mustHandle(mux, "PUT /thing");
  mustHandle(mux, "DELETE /thing");
  mustHandle(mux, "POST /tree/");
  mustHandle(mux, "/any/{id}", {"id"});
  // GET /tree gets 405 and no redirect, because /tree/ is registered for POST alone; POST is
  // redirected. A pattern without a method accepts any, even an unknown one such as BREW. PUT was
  // registered before DELETE, but Allow lists them sorted.
  const Case cases[] = {
      {"GET", "/nothing", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/", 404, "404 page not found\n", nullptr, nullptr},
      {"POST", "/thing", 405, "Method Not Allowed\n", nullptr, "DELETE, PUT"},
      // The slashed form counts when telling 405 from 404.
      {"GET", "/tree", 405, nullptr, nullptr, "POST"},
      {"POST", "/tree", 301, nullptr, "/tree/", nullptr},
      {"DELETE", "/any/7", 200, "/any/{id} id=7", nullptr, nullptr},
      {"BREW", "/any/%E2%82%AC", 200, "/any/{id} id=\xE2\x82\xAC", nullptr, nullptr},
      // Unclean paths are redirected even when nothing would match.
      {"GET", "/x/./y", 301, nullptr, "/x/y", nullptr},
  };
  for (const auto& c : cases)
    check(mux, c);
  Answer a = answer(mux, "GET", "/nothing");
  EXPECT_EQ(a.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(a.header.has("Allow"));
}

TEST(ServeMux, AsteriskTargetIsBadRequest) {
  ServeMux mux;
  // This pattern takes every method and path, so the 400 below shows that "*" is answered before
  // any route is considered.
  mustHandle(mux, "/");
  Answer a = answer(mux, "OPTIONS", "*");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.header.get("Connection"), "close");
}

// A route's options come back from route() for every request it serves, HEAD for GET
// included; the router's own answers (redirects, 404, 405, "*") get the defaults.
TEST(ServeMux, RouteGivesTheOptionsOfTheRouteFound) {
  ServeMux mux;
  // What the step returns does not matter here; the test looks only at whether route() hands back
  // a step at all.
  auto step = [](Request&, Resume) { return false; };
  ASSERT_TRUE(mux.handle("GET /healthz", named("GET /healthz"), {.runs = Runs::Inline}));
  ASSERT_TRUE(mux.handle("GET /m/{module}/assets/{path...}", named("asset", {"path"}),
                         {.runs = Runs::Inline, .prepare = step}));
  ASSERT_TRUE(mux.handle("GET /m/{module}/", named("page"), {.prepare = step}));
  ASSERT_TRUE(mux.handle("POST /upload", named("POST /upload")));
  struct RouteCase {
    const char* method;
    const char* target;
    Runs runs;
    bool prepares;
  };
  // Options left out at registration come back as Runs::Worker with no step. The unclean path
  // would lead to an inline asset route once cleaned, but the answer to this request is the
  // redirect, so it gets the defaults.
  const RouteCase cases[] = {
      {"GET", "/healthz", Runs::Inline, false},
      {"HEAD", "/healthz", Runs::Inline, false},
      {"GET", "/m/x/assets/a.js", Runs::Inline, true},
      {"GET", "/m/x/", Runs::Worker, true},
      {"GET", "/m/x/deeper", Runs::Worker, true},
      {"POST", "/upload", Runs::Worker, false},
      {"GET", "/m/x", Runs::Worker, false},                   // 301 to the slashed path
      {"GET", "/m/x/../y/assets/a.js", Runs::Worker, false},  // 301 to the clean path
      {"GET", "/nothing", Runs::Worker, false},               // 404
      {"POST", "/healthz", Runs::Worker, false},              // 405
      {"OPTIONS", "*", Runs::Worker, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r;
    r.method = c.method;
    ASSERT_TRUE(r.setTarget(c.target));
    // Held by reference and read at once, while the mux is alive and no further route has been
    // added.
    const RouteOptions& got = mux.route(r);
    EXPECT_EQ(got.runs, c.runs);
    EXPECT_EQ(static_cast<bool>(got.prepare), c.prepares);
  }

  // The match is made once: route() leaves the wildcard values in the request for the handler
  // and for any step before it, and serve() answers from that match.
  Request r;
  r.method = "GET";
  ASSERT_TRUE(r.setTarget("/m/x/assets/js/app.js"));
  mux.route(r);
  EXPECT_EQ(r.pathValue("path"), "js/app.js");
  // Changing the path after routing exposes a second lookup: serve() would then answer "GET
  // /healthz" and not the asset text expected below.
  r.path = "/healthz";
  ResponseWriter w;
  mux.serve(w, r);
  ASSERT_EQ(w.body().size(), 1u);
  EXPECT_EQ(w.body()[0].text, "asset path=js/app.js");
}

TEST(ServeMux, RefusesConflictsAndMalformedPatterns) {
  ServeMux mux;
  mustHandle(mux, "GET /items/{id}/edit");
  mustHandle(mux, "GET /x/{a}");
  mustHandle(mux, "GET /dup");
  // Two patterns conflict when some request fits both and neither is more specific overall.
  // /items/new/edit fits the first of these and /items/{id}/edit, each being literal where the
  // other has a wildcard.
  const char* conflicting[] = {
      "GET /items/new/{action}",  // each is more specific in one segment
      "GET /x/{b}",               // same requests under another name
      "GET /dup",
      "/x/b",  // any method, but a more specific path
  };
  for (const char* p : conflicting) {
    auto st = mux.handle(p, named(p));
    ASSERT_FALSE(st) << p;
    EXPECT_NE(st.error().text().find("conflicts with pattern"), std::string::npos)
        << st.error().text();
  }
  // Among the rules broken: a method needs a path after it, a wildcard fills a whole segment, its
  // name is a valid identifier used once, {name...} and {$} come last, and the path is already
  // clean.
  const char* malformed[] = {
      "",        "GET",           "GET /a/{",    "GET /a/b{x}", "GET /{x}/{x}",
      "GET /{}", "GET /{a...}/b", "GET /{$}/b",  "GET /{1x}",   "GET /a//b",
      "G(T /",   "example.com/",  "GET /a/../b",
  };
  for (const char* p : malformed) {
    EXPECT_FALSE(mux.handle(p, named(p))) << p;
  }
  // The pattern is valid, so the refusal is due to the empty handler, which would otherwise fail
  // only when a request arrived.
  EXPECT_FALSE(mux.handle("GET /nil", Handler{}));

  // Coexisting: strictly more specific in every respect, or disjoint.
  const char* fine[] = {"GET /items/{id}/edit/{rest...}", "POST /items/{id}/edit", "/",
                        "GET /items/{id}/view",           "GET /x/{a}/{$}",        "HEAD /dup"};
  // These go into the mux that already holds the first three routes. HEAD /dup is allowed beside
  // GET /dup because GET covers HEAD as well, which makes the HEAD pattern the narrower one.
  for (const char* p : fine) {
    auto st = mux.handle(p, named(p));
    EXPECT_TRUE(st) << p << ": " << (st ? "" : st.error().text());
  }
}

TEST(CleanPath, Table) {
  // A final slash is kept, but a path ending in "." or ".." loses it, so /a/b/ stays and /a/b/..
  // becomes /a. Going above the root stops at the root, and dots within a longer name, as in
  // "b..", are ordinary characters.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"a/b", "/a/b"},
      {"/a//b/../c", "/a/c"},
      {"/a/b/", "/a/b/"},
      {"/a/./b/.", "/a/b"},
      {"/..", "/"},
      {"/a/../", "/"},
      {"//", "/"},
      {"/a/b/..", "/a"},
      {"/../a/", "/a/"},
      // Already clean, or nearly so.
      {"/", "/"},
      {"/a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/.a/b..", "/.a/b.."},
      {"/a//", "/a/"},
      {"a", "/a"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace lib::http
