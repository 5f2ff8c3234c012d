// Launcher, module pages, module assets and telemetry through the real server.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "auth/internal/user/store.hpp"
#include "integration/site_fixture.hpp"
#include "support/db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::cookiePair;
using testsupport::RunningSite;

// Each call starts a new ten-second limit, so tests build one context per statement and a slow
// query does not use up the time of the next.
lib::Context ctx() {
  return lib::Context::background().withTimeout(10s);
}

// Creates missing parent directories, so callers can name nested files directly. Binary mode keeps
// every byte as given, which the compressed samples need, and the temporary stream closes at the
// end of its statement, so the file is complete on return. An existing file is replaced.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The content directory every test here shares.
fs::path makeContent() {
  fs::path root = fs::path(::testing::TempDir()) / ("content-" + testsupport::uniqueSuffix());
  fs::path b = root / "vontra-demo-b";
  // Three nonce placeholders and one name placeholder. The page test expects exactly three
  // filled-in nonces, so adding a tag with a nonce here means changing that count too.
  writeFile(b / "index.html",
            "<html><style nonce=\"__NONCE__\"></style><script nonce=\"__NONCE__\"></script>"
            "<script nonce=\"__NONCE__\"></script><p>Hi __USERNAME__!</p></html>");
  writeFile(b / "js/app.js", "console.log('app');\n");
  writeFile(b / "style.css", "body{}\n");
  // The size shows up in the range test as the total in "bytes 10-19/4096".
  writeFile(b / "data.bin", std::string(4096, '\x07'));
  // This text is a marker: the index.html test searches every answer for it, so the wording has to
  // match there.
  writeFile(b / "sub/index.html", "never served\n");
  // A relative link target is resolved from the directory that holds the link, not from the
  // working directory, so this one points at the module's own js/app.js.
  fs::create_symlink("js/app.js", b / "link.js");
  fs::create_directory_symlink("js", b / "inner");
  // Leads out of the content tree altogether. Tests ask for outer/hostname and expect 404 whether
  // or not the machine has such a file.
  fs::create_directory_symlink("/etc", b / "outer");
  // Links that end inside the module by way of an absolute path or of "..", and one through
  // ".." into another module.
  fs::create_directory_symlink(fs::absolute(b / "js"), b / "absolute");
  // Climbs to the content root and comes back into the same module, so its text contains ".."
  // although its end is inside. Judging links by their text instead of by where they end would
  // refuse it.
  fs::create_directory_symlink("../vontra-demo-b/js", b / "roundabout");
  fs::create_directory_symlink("../vontra-app-z", b / "sibling");
  ::mkfifo((b / "pipe").c_str(), 0600);
  writeFile(root / "vontra-app-z/index.html", "<p>app z</p>");
  // Page sources reached through links: one leading out of the module, one staying inside.
  fs::create_directories(root / "vontra-demo-c");
  // From inside vontra-demo-c this resolves to secret.txt at the content root. That file's text,
  // "outside every module", is what the tests look for to detect a leak.
  fs::create_symlink("../secret.txt", root / "vontra-demo-c/index.html");
  writeFile(root / "vontra-app-y/page.html", "<p>app y</p>");
  fs::create_symlink("page.html", root / "vontra-app-y/index.html");
  fs::create_directories(root / "vontra-demo-a");  // no index.html
  // A name without the vontra prefix, which the launcher still lists under /demos/. Its page is a
  // pipe with no writer: an ordinary blocking open for reading would hang on it, so a request for
  // it has to be answered without waiting.
  fs::create_directories(root / "x");
  ::mkfifo((root / "x/index.html").c_str(), 0600);
  fs::create_directories(root / ".hidden");
  writeFile(root / "file.txt", "not a module");
  writeFile(root / "secret.txt", "outside every module");
  // A link at the top level, where modules live. It leads to a perfectly good module, so the 404s
  // for /demos/linked/ come from its being a link and from nothing else.
  fs::create_directory_symlink(root / "vontra-demo-b", root / "linked");
  return root;
}

// One server process and one content tree serve the whole suite, while each test signs in its own
// new user. Tests may add files inside a module, but a new directory at the top of the tree would
// change the launcher's list, which one test compares in full.
class ContentTest : public ::testing::Test {
 protected:
  // The tree has to exist first, because the server is given its path at start.
  static void SetUpTestSuite() {
    content_ = new fs::path(makeContent());
    site_ = new RunningSite(testsupport::startSite({{"SITE_CONTENT_DIR", content_->string()}}));
  }
  static void TearDownTestSuite() {
    // The server goes before the tree it reads from, so it never runs over a half-deleted
    // directory.
    delete site_;
    fs::remove_all(*content_);
    delete content_;
  }

  // Creates the user straight in the database, then exchanges the id for a session at the debug
  // route and returns the cookie to send back. The id stays in userID_ for tests that query or
  // change that user's rows. The check is an EXPECT because a fatal ASSERT is only allowed in
  // functions returning void.
  std::string signIn(const std::string& username) {
    auto users = auth::user::NewStore(testsupport::testPool());
    auto u = users->Create(ctx(), "ct" + testsupport::uniqueSuffix() + "@example.com", username);
    EXPECT_TRUE(u) << u.error().text();
    userID_ = u->ID;
    auto r = site_->post("/debug/session", "{\"user_id\":" + std::to_string(u->ID) + "}");
    return cookiePair(r->header("Set-Cookie"));
  }

  // An empty cookie means an anonymous request. The header list is taken by value, so adding the
  // cookie leaves the caller's list alone.
  std::optional<testsupport::HttpResponse> get(
      const std::string& target, const std::string& cookie,
      std::vector<std::pair<std::string, std::string>> h = {}) {
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return site_->get(target, h);
  }

  // Returns what stands between 'nonce- and the closing quote, or an empty string when the policy
  // has no nonce, so callers have to rule out the empty case themselves.
  static std::string nonceOfCsp(const std::string& csp) {
    std::smatch m;
    return std::regex_search(csp, m, std::regex("'nonce-([^']+)'")) ? m[1].str() : "";
  }

  // Static because the suite's setup runs before any fixture object exists, and each test gets an
  // object of its own.
  static RunningSite* site_;
  static fs::path* content_;
  // Belongs to the single test: 0 until signIn is called, then the id of the user signed in last.
  std::int64_t userID_ = 0;
};

RunningSite* ContentTest::site_ = nullptr;
fs::path* ContentTest::content_ = nullptr;

TEST_F(ContentTest, LauncherListsDirectoriesInOrderWithEscaping) {
  // The special characters stand at both ends of the name with six ordinary ones between, so the
  // page must show u&lt;, the six, then &amp;. The two searches below check one end each.
  std::string cookie = signIn("u<" + testsupport::uniqueSuffix().substr(0, 6) + "&");
  auto r = get("/", cookie);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  std::string nonce = nonceOfCsp(r->header("Content-Security-Policy"));
  // Fatal on purpose: with an empty nonce the next search would look for an empty attribute and
  // could pass without proving anything.
  ASSERT_EQ(nonce.size(), 24u);
  EXPECT_NE(r->body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(r->body.find("Signed in as <b>u&lt;"), std::string::npos);
  EXPECT_NE(r->body.find("&amp;</b>"), std::string::npos);
  // The top bar's account link; demos .hidden, a, b, c, x in name order; the apps y, z; no file,
  // no link.
  std::vector<std::string> hrefs;
  std::regex href("href=\"([^\"]+)\"");
  // The iterator keeps references to both the body and the pattern, so the regex has to be a named
  // variable that outlives the loop.
  for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), href);
       it != std::sregex_iterator(); ++it) {
    hrefs.push_back((*it)[1].str());
  }
  // Comparing whole lists checks order, duplicates and absences together: file.txt, secret.txt and
  // linked would each show up as an extra entry.
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/recordings", "/account", "/demos/.hidden/",
                                             "/demos/vontra-demo-a/", "/demos/vontra-demo-b/",
                                             "/demos/vontra-demo-c/", "/demos/x/",
                                             "/apps/vontra-app-y/", "/apps/vontra-app-z/"}));
  EXPECT_NE(r->body.find(">a<small>vontra-demo-a</small>"), std::string::npos);
  EXPECT_NE(r->body.find("action=\"/auth/logout\""), std::string::npos);

  auto again = get("/no/such/page", cookie);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << "unclaimed GET paths show the launcher";
  // Same user and same page, yet the nonce differs, so it is made per response and not per
  // session.
  EXPECT_NE(nonceOfCsp(again->header("Content-Security-Policy")), nonce);
}

// The pages that greet the member by name look the name up for each request: a renamed member
// is greeted by the new name at once, and one whose row is gone is sent to sign in, with a
// warning that names them.
TEST_F(ContentTest, GreetingPagesLookTheNameUpForEachRequest) {
  const std::string suffix = testsupport::uniqueSuffix().substr(0, 8);
  std::string cookie = signIn("before" + suffix);
  const struct {
    const char* target;
    const char* greeting;  // before the name
  } pages[] = {{"/", "Signed in as <b>"}, {"/demos/vontra-demo-b/", "<p>Hi "}};
  int renamed = 0;
  for (const auto& p : pages) {
    // Each page gets a different name, renamed1 and then renamed2. A name remembered from the
    // first request would therefore fail on the second page.
    std::string name = "renamed" + std::to_string(++renamed) + suffix;
    testsupport::mustExec(*testsupport::testPool(),
                          "UPDATE users SET username = $1, username_ci = $1 WHERE id = $2",
                          {name, userID_});
    auto r = get(p.target, cookie);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << p.target << ": " << r->body;
    EXPECT_NE(r->body.find(p.greeting + name), std::string::npos) << p.target << ": " << r->body;
  }
  // Only the user's row goes; the cookie is still sent. What follows is thus a session that points
  // at nobody, not a missing session.
  testsupport::mustExec(*testsupport::testPool(), "DELETE FROM users WHERE id = $1", {userID_});
  for (const auto& p : pages) {
    auto r = get(p.target, cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << p.target;
    EXPECT_EQ(r->header("Location"), "/login") << p.target;
  }
  // The log is read from the server process's output, which can lag behind the response, hence a
  // wait with a limit and not a single look.
  EXPECT_TRUE(site_->proc->waitForStdout(
      "\"msg\":\"session references missing user; redirecting to login\"", 5s));
}

// Without a session a page answers 302 to the login form, but an asset answers a bare 401, so a
// script or style request does not end up with the login page's HTML.
TEST_F(ContentTest, WithoutASessionPagesRedirectAndAssetsRefuse) {
  auto launcher = get("/", "");
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->status, 302);
  EXPECT_EQ(launcher->header("Location"), "/login");
  auto page = get("/demos/vontra-demo-b/", "");
  EXPECT_EQ(page->status, 302);
  auto asset = get("/demos/vontra-demo-b/assets/style.css", "");
  EXPECT_EQ(asset->status, 401);
  EXPECT_EQ(asset->body, "unauthorized\n");
}

TEST_F(ContentTest, ModulePagePlaceholdersAndRoutes) {
  // Both kinds of quote are in the name because they matter most inside attributes. They are
  // expected in numeric form, &#34; and &#39;.
  std::string cookie = signIn("ab\"c'" + testsupport::uniqueSuffix().substr(0, 4));
  auto r = get("/demos/vontra-demo-b/", cookie);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string nonce = nonceOfCsp(r->header("Content-Security-Policy"));
  std::string body = r->body;
  EXPECT_EQ(body.find("__NONCE__"), std::string::npos);
  std::size_t count = 0;
  // Counts by searching again from one past the last hit until nothing is found. The total must
  // equal the number of placeholders in the page file, so a replacement that stops after the first
  // would give 1.
  for (auto pos = body.find("nonce=\"" + nonce + "\""); pos != std::string::npos;
       pos = body.find("nonce=\"" + nonce + "\"", pos + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_NE(body.find("Hi ab&#34;c&#39;"), std::string::npos) << body;

  struct Case {
    const char* target;
    int status;  // 0: anything but 200
  };
  // The first path element after the prefix picks the module, and anything deeper that is not an
  // asset gets the module's page. In the last case %2f decodes to a slash, so the name becomes
  // "../vontra-demo-b", which would lead back to a real module if joined to the content directory;
  // it must be refused as a name.
  const Case cases[] = {
      {"/apps/vontra-demo-b/", 200},  // any prefix serves any module
      {"/demos/vontra-app-z/", 200},
      {"/demos/vontra-demo-b/deep/link", 200},
      {"/demos/vontra-demo-b", 301},
      {"/demos/nope/", 404},
      {"/demos/linked/", 404},         // a link is not a module
      {"/demos/vontra-demo-a/", 503},  // no index.html
      {"/demos/vontra-demo-c/", 503},  // index.html is a link out of the module
      {"/apps/vontra-app-y/", 200},    // a link that stays inside is followed
      {"/demos/x/", 503},              // a pipe, which is not waited on
      {"/demos/nope/assets/x", 404},
      {"/demos/linked/assets/js/app.js", 404},  // nor does a link serve assets
      {"/demos/file.txt/assets/x", 404},
      {"/demos/vontra-demo-b/assets/sibling/index.html", 404},
      {"/demos/%2e%2e/assets/secret.txt", 0},  // anything but 200
      {"/demos/..%2fvontra-demo-b/assets/js/app.js", 404},
  };
  for (const auto& c : cases) {
    auto got = get(c.target, cookie);
    ASSERT_TRUE(got) << c.target;
    if (c.status == 0) {
      EXPECT_NE(got->status, 200) << c.target;
    } else {
      EXPECT_EQ(got->status, c.status) << c.target << ": " << got->body;
    }
    // Checked whatever the status, since an error page could leak the file's text as well as a 200
    // could.
    EXPECT_EQ(got->body.find("outside every module"), std::string::npos) << c.target;
  }
  // A missing page and a link leading out both answer 503, so only the log tells the two causes
  // apart.
  EXPECT_TRUE(site_->proc->waitForStdout("\"msg\":\"content index missing\"", 5s));
  EXPECT_TRUE(site_->proc->waitForStdout("a link leads out of the module directory", 5s));
}

TEST_F(ContentTest, AssetsStayInsideTheirModule) {
  std::string cookie = signIn("as" + testsupport::uniqueSuffix().substr(0, 8));
  struct Case {
    const char* path;
    int status;
    const char* type;  // expected Content-Type, or null
  };
  // Two kinds of link are treated differently here. A linked directory on the way is followed as
  // long as it ends inside the module, so inner, absolute and roundabout all serve app.js. An
  // asset that is itself a link is refused even when its target is inside, which is why link.js
  // gives 404.
  const Case cases[] = {
      {"js/app.js", 200, "text/javascript; charset=utf-8"},
      {"style.css", 200, "text/css; charset=utf-8"},
      {"inner/app.js", 200, nullptr},    // a linked directory inside the module
      {"link.js", 404, nullptr},         // the asset itself is a link
      {"outer/hostname", 404, nullptr},  // a linked directory leading out
      {"absolute/app.js", 200, nullptr},
      {"roundabout/app.js", 200, nullptr},
      {"sibling/index.html", 404, nullptr},  // another module's file
      {"pipe", 404, nullptr},
      {"js", 404, nullptr},  // a directory
      {"", 404, nullptr},    // the module directory itself
      {"missing.js", 404, nullptr},
      {"js/app.js%00.png", 404, nullptr},  // a NUL would cut the file name short
      {"../secret.txt", 0, nullptr},       // redirected to its clean form, never served
      {"..%2fsecret.txt", 404, nullptr},
      {"%2e%2e/%2e%2e/secret.txt", 0, nullptr},  // refused or redirected: anything but 200
      {"sub/index.html", 301, nullptr},          // index.html is never served as an asset
  };
  for (const auto& c : cases) {
    // The path is appended exactly as written, escapes included, and an empty one leaves the bare
    // assets directory.
    auto r = get(std::string("/demos/vontra-demo-b/assets/") + c.path, cookie);
    ASSERT_TRUE(r) << c.path;
    if (c.status == 0) {
      EXPECT_NE(r->status, 200) << c.path;
    } else {
      EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    }
    if (c.type != nullptr) {
      EXPECT_EQ(r->header("Content-Type"), c.type) << c.path;
    }
    // A link, a pipe, a directory and a missing file must give the same body, so the answer does
    // not reveal which it was. The security headers have to be present on these error answers too.
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n") << c.path;
      EXPECT_EQ(r->header("X-Frame-Options"), "DENY") << c.path;
      EXPECT_EQ(r->header("Cross-Origin-Opener-Policy"), "same-origin") << c.path;
    }
    EXPECT_EQ(r->body.find("outside every module"), std::string::npos) << c.path;
  }
  // Relative to .../assets/sub/index.html, "./" means .../assets/sub/.
  auto moved = get("/demos/vontra-demo-b/assets/sub/index.html", cookie);
  EXPECT_EQ(moved->header("Location"), "./");

  // Both ends of a byte range are included, so 10-19 is ten bytes.
  auto range = get("/demos/vontra-demo-b/assets/data.bin", cookie, {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->header("Content-Range"), "bytes 10-19/4096");
  EXPECT_EQ(range->body, std::string(10, '\x07'));
  // The server's own date is sent back unchanged, so the copy counts as current and the answer is
  // 304. The no-store header has to be on that answer as well.
  std::string lastModified = range->header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  auto cached =
      get("/demos/vontra-demo-b/assets/data.bin", cookie, {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->header("Cache-Control"), "no-store");
}

// A content directory named by a path with a link on the way (/srv/content leading to a data
// disk, say): its assets are served and kept inside their modules just the same.
TEST_F(ContentTest, AssetsOfAContentDirectoryNamedThroughALink) {
  // The session is made at the shared server but used at the second one, so this test depends on
  // both accepting the same cookie.
  std::string cookie = signIn("al" + testsupport::uniqueSuffix().substr(0, 8));
  fs::path link = fs::path(::testing::TempDir()) / ("content-link-" + testsupport::uniqueSuffix());
  fs::create_directory_symlink(*content_, link);
  RunningSite other = testsupport::startSite({{"SITE_CONTENT_DIR", link.string()}});
  const std::pair<const char*, int> cases[] = {
      {"js/app.js", 200},  {"inner/app.js", 200},   {"roundabout/app.js", 200},
      {"link.js", 404},    {"outer/hostname", 404}, {"sibling/index.html", 404},
      {"missing.js", 404}, {"pipe", 404},
  };
  for (const auto& [path, status] : cases) {
    auto r = other.get(std::string("/demos/vontra-demo-b/assets/") + path, {{"Cookie", cookie}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path << ": " << r->body;
    // All three paths expected to succeed lead to the same js/app.js by different routes, so one
    // expected body fits them all.
    if (status == 200) {
      EXPECT_EQ(r->body, "console.log('app');\n") << path;
    }
  }
  // Removes the link alone; the shared tree behind it is still needed by other tests.
  fs::remove(link);
}

// Files of a module kept compressed beside themselves ("app.wasm.br") go to clients that take
// them, under the same rules of links as any file of the module.
TEST_F(ContentTest, PrecompressedCopiesOfAssets) {
  std::string cookie = signIn("pc" + testsupport::uniqueSuffix().substr(0, 8));
  const fs::path mod = *content_ / "vontra-demo-b";
  const fs::path pre = mod / "pre";
  // A fixed time, so that Last-Modified can be worked out in advance for every file below.
  constexpr std::time_t kTime = 1700000000;
  // Sets access and modification time to the same value, with whole seconds unless told otherwise.
  // AT_SYMLINK_NOFOLLOW would stamp a link itself and not its target. The ASSERT leaves only this
  // lambda, not the test.
  auto stamp = [](const fs::path& p, std::time_t t, long nsec = 0) {
    timespec times[2] = {{t, nsec}, {t, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  // The stamp comes after the write, because writing sets the modification time to now.
  auto put = [&](const std::string& name, const std::string& bytes, std::time_t t) {
    writeFile(pre / name, bytes);
    stamp(pre / name, t);
  };
  // The length is given because the literal begins with a zero byte: built from the pointer alone,
  // the string would be empty.
  const std::string wasm = std::string("\0asm\1\0\0\0", 8) + std::string(200, 'w');
  // The bytes only need to differ from those of the original and of the gzip copy, so that the
  // body shows which file was sent. The space before "br" matters to the compiler: b is a hex
  // digit and would otherwise be read as part of the \xfe escape.
  const std::string br = std::string("\x8b\x02\x80\0\xff\xfe br\0", 10);
  const std::string gz = std::string("\x1f\x8b\x08\0\0\0\0\0\0\3 gzip body", 20);
  const std::string js = "console.log('solo');\n";
  put("app.wasm", wasm, kTime);
  // Puts the file 0.7 seconds after its .br copy but within the same second. A comparison down to
  // nanoseconds would call the copy stale; the cases below expect it to be served, so whole
  // seconds must decide.
  stamp(pre / "app.wasm", kTime, 700'000'000);
  put("app.wasm.br", br, kTime);  // brotli -k gives the copy its file's time, whole seconds only
  // Thirty seconds later than the original, so Last-Modified shows whether the date sent is that
  // of the copy or of the file it stands for.
  put("app.wasm.gz", gz, kTime + 30);
  put("solo.js", js, kTime);
  put("solo.js.gz", gz, kTime);
  put("old.css", "body{}\n", kTime);
  put("old.css.br", br, kTime - 1);  // built before the file last changed
  put("out.wasm", wasm, kTime);
  // Two steps up from pre is the content root. One copy leads out by a relative link and the other
  // by an absolute one, so both spellings are covered.
  fs::create_symlink("../../secret.txt", pre / "out.wasm.br");
  fs::create_symlink(*content_ / "secret.txt", pre / "out.wasm.gz");
  put("in.wasm", wasm, kTime);
  fs::create_symlink("app.wasm.br", pre / "in.wasm.br");  // a link, though it stays inside
  fs::create_directory_symlink("pre", mod / "prelink");
  fs::create_directory_symlink(fs::absolute(pre), mod / "preabs");

  // Formats a time as an HTTP date in GMT. The day and month names follow the C locale, which
  // stays English unless the program calls setlocale.
  auto date = [](std::time_t t) {
    char buf[64];
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* path;
    Headers request;
    const char* method;
    int status;
    const char* coding;  // "": none
    std::string body;
    // Expected when the request names br, gzip or * and a usable copy exists, even if the plain
    // file is sent in the end, as with "br;q=0, gzip;q=0". Not expected for identity, an empty or
    // absent header, or a file whose only copies are stale or links.
    bool vary;
    std::time_t modified;
  };
  const std::string kWasm = "application/wasm";
  // Brotli wins whenever the client accepts it at all: "gzip, deflate, br;q=0.5" still gets br, so
  // a weight matters only as zero or not zero. A named coding overrides the star, so "*;q=0, gzip"
  // rules out br and leaves gzip. A range is cut from the plain file, so bytes=0-3 gives the first
  // four bytes of the original with no coding.
  const Case cases[] = {
      {"pre/app.wasm", {{"Accept-Encoding", "br"}}, "GET", 200, "br", br, true, kTime},
      {"pre/app.wasm",
       {{"Accept-Encoding", "gzip, deflate, br;q=0.5"}},
       "GET",
       200,
       "br",
       br,
       true,
       kTime},
      {"pre/app.wasm", {{"Accept-Encoding", "gzip"}}, "GET", 200, "gzip", gz, true, kTime + 30},
      {"pre/app.wasm", {{"Accept-Encoding", "x-gzip"}}, "GET", 200, "gzip", gz, true, kTime + 30},
      {"pre/app.wasm",
       {{"Accept-Encoding", "GZIP;q=0.2, BR;q=0"}},
       "GET",
       200,
       "gzip",
       gz,
       true,
       kTime + 30},
      {"pre/app.wasm", {{"Accept-Encoding", "*"}}, "GET", 200, "br", br, true, kTime},
      {"pre/app.wasm",
       {{"Accept-Encoding", "*;q=0, gzip"}},
       "GET",
       200,
       "gzip",
       gz,
       true,
       kTime + 30},
      {"pre/app.wasm",
       {{"Accept-Encoding", "br;q=0, gzip;q=0"}},
       "GET",
       200,
       "",
       wasm,
       true,
       kTime},
      {"pre/app.wasm", {{"Accept-Encoding", "identity"}}, "GET", 200, "", wasm, false, kTime},
      {"pre/app.wasm", {{"Accept-Encoding", ""}}, "GET", 200, "", wasm, false, kTime},
      {"pre/app.wasm", {}, "GET", 200, "", wasm, false, kTime},
      {"pre/app.wasm",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=0-3"}},
       "GET",
       206,
       "",
       wasm.substr(0, 4),
       true,
       kTime},
      {"pre/app.wasm", {{"Accept-Encoding", "br"}}, "HEAD", 200, "br", "", true, kTime},
      {"pre/app.wasm",
       {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", date(kTime + 30)}},
       "GET",
       304,
       "",
       "",
       true,
       kTime + 30},
      // Only the copy of the file, only where it is to be had and fresh.
      {"pre/solo.js", {{"Accept-Encoding", "br, gzip"}}, "GET", 200, "gzip", gz, true, kTime},
      {"pre/old.css", {{"Accept-Encoding", "br"}}, "GET", 200, "", "body{}\n", false, kTime},
      // A copy asked for by name is served as any file is.
      {"pre/app.wasm.br", {{"Accept-Encoding", "br, gzip"}}, "GET", 200, "", br, false, kTime},
      // Links: a copy that is one is no copy; the directory on the way may be one.
      {"pre/out.wasm", {{"Accept-Encoding", "br"}}, "GET", 200, "", wasm, false, kTime},
      {"pre/out.wasm", {{"Accept-Encoding", "gzip"}}, "GET", 200, "", wasm, false, kTime},
      {"pre/in.wasm", {{"Accept-Encoding", "br"}}, "GET", 200, "", wasm, false, kTime},
      {"prelink/app.wasm", {{"Accept-Encoding", "br"}}, "GET", 200, "br", br, true, kTime},
      {"preabs/app.wasm", {{"Accept-Encoding", "br"}}, "GET", 200, "br", br, true, kTime},
      {"preabs/app.wasm", {{"Accept-Encoding", "gzip"}}, "GET", 200, "gzip", gz, true, kTime + 30},
  };
  // Fetched first because the type the server gives a .br file asked for by name is not spelled
  // out here; it becomes the expected type for that case in the loop.
  auto plain = get("/demos/vontra-demo-b/assets/pre/app.wasm.br", cookie);
  ASSERT_TRUE(plain);
  for (const auto& c : cases) {
    std::string target = std::string("/demos/vontra-demo-b/assets/") + c.path;
    Headers h = c.request;
    h.emplace_back("Cookie", cookie);
    auto r = testsupport::httpRequest(site_->port, c.method, target, h);
    std::string label = std::string(c.method) + " " + c.path + " [" +
                        (c.request.empty() ? "" : c.request.front().second) + "]";
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, c.status) << label << ": " << r->body;
    EXPECT_EQ(r->body, c.body) << label;
    // An absent header reads as an empty string, so this comparison alone could not tell a missing
    // Content-Encoding from an empty one. The check with has() does.
    EXPECT_EQ(r->header("Content-Encoding"), c.coding) << label;
    EXPECT_EQ(r->has("Content-Encoding"), std::string(c.coding) != "") << label;
    EXPECT_EQ(r->header("Vary"), c.vary ? "Accept-Encoding" : "") << label;
    EXPECT_EQ(r->header("Last-Modified"), date(c.modified)) << label;
    // An unchanged answer carries no content, so the length and type checks below do not apply to
    // it.
    if (c.status == 304) continue;
    // HEAD reports the length of the body it leaves out. The only HEAD case asks for the brotli
    // copy, hence br.size(); a HEAD case for another file would need its own length here.
    std::string length =
        std::to_string(std::string(c.method) == "HEAD" ? br.size() : c.body.size());
    EXPECT_EQ(r->header("Content-Length"), length) << label;
    std::string type = plain->header("Content-Type");
    // Goes by the name in the request: a compressed app.wasm keeps the type of the original, while
    // app.wasm.br has the extension .br and keeps the type fetched above.
    if (fs::path(c.path).extension() == ".wasm") type = kWasm;
    if (fs::path(c.path).extension() == ".js") type = "text/javascript; charset=utf-8";
    if (fs::path(c.path).extension() == ".css") type = "text/css; charset=utf-8";
    EXPECT_EQ(r->header("Content-Type"), type) << label;
    // Ranges are offered for plain files only, in line with the range case, which falls back to
    // the uncompressed bytes.
    EXPECT_EQ(r->header("Accept-Ranges"), std::string(c.coding) == "" ? "bytes" : "") << label;
  }
  EXPECT_EQ(plain->body, br);
  EXPECT_FALSE(plain->has("Content-Encoding"));

  // One Debug line for the stale copy, naming it; none for the others.
  const std::string stale = "\"msg\":\"asset sidecar older than its file; ignored\"";
  // Waits until the line has arrived before taking the snapshot of the log, which could otherwise
  // be too early and come up empty.
  ASSERT_TRUE(site_->proc->waitForStdout(stale, 5s));
  std::vector<std::string> lines;
  for (const auto& line : site_->proc->stdoutLines())
    if (line.find(stale) != std::string::npos) lines.push_back(line);
  // Only one case asks for old.css and no other test creates it, so the count holds although the
  // whole suite shares this log. A second request for old.css here would change it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"DEBUG\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"path\":\"" + (pre / "old.css.br").string() + "\""), std::string::npos)
      << lines[0];
}

// Where a browser goes with a relative Location from the path as sent: dot segments of the
// joined path resolved, escapes left alone.
std::string resolveLocation(const std::string& path, const std::string& location) {
  // Everything after the last slash of the path is replaced by the location, and the location's
  // query is dropped. From /a/index.html/ with "../" the joined path is /a/index.html/../, whose
  // parts come out as "a" and an empty one, giving /a/. The path must start with a slash, and its
  // own query must not contain one.
  std::string joined = path.substr(0, path.rfind('/') + 1) + location.substr(0, location.find('?'));
  std::vector<std::string> segments;
  std::size_t start = 1;
  // Running up to and including the size lets a path ending in a slash yield one last empty
  // segment, and that segment keeps the trailing slash in the result.
  while (start <= joined.size()) {
    std::size_t slash = std::min(joined.find('/', start), joined.size());
    std::string seg = joined.substr(start, slash - start);
    bool last = slash == joined.size();
    if (seg == "..") {
      // At the root there is nothing left to remove, so a surplus ".." has no effect.
      if (!segments.empty()) segments.pop_back();
      // A path ending in ".." names a directory, so an empty segment is added to give it a
      // trailing slash; a final "." is treated likewise.
      if (last) segments.emplace_back();
    } else if (seg == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& seg : segments)
    out += "/" + seg;
  return out;
}

TEST_F(ContentTest, IndexHtmlIsNeverAnAssetHoweverSpelled) {
  std::string cookie = signIn("ix" + testsupport::uniqueSuffix().substr(0, 8));
  const std::string assets = "/demos/vontra-demo-b/assets/";
  struct Case {
    const char* path;
    int status;
    const char* location;  // null: not checked
  };
  // Relative answers depend on the slashes in the path as sent, where %2F is not one. For
  // "index.html/" the base is .../assets/index.html/, so "../" is needed to reach assets/. For
  // "index.html%2F" the base is already .../assets/, so "./" does. "sub%2Findex.html%2F" also has
  // assets/ as its base and therefore has to name sub again.
  const Case cases[] = {
      {"index.html", 301, "./"},  // the plain spelling, as the file server answers it
      {"index.html/", 301, "../"},
      {"index.html%2F", 301, "./"},
      {"index.html%2f", 301, "./"},
      {"index.html%2F.", 301, "./"},
      {"index.html%2F%2E", 301, "./"},
      {"%2e/index.html", 301, "./"},
      {"%2E/index.html/", 301, "../../"},
      {"./index.html", 301, nullptr},  // the router cleans these first
      {".//index.html", 301, nullptr},
      {"/index.html", 301, nullptr},
      {"index.html/.", 301, nullptr},
      {"sub/index.html", 301, "./"},
      {"sub/index.html/", 301, "../../sub/"},
      {"sub%2Findex.html", 301, "./"},
      {"sub%2Findex.html%2F", 301, "./sub/"},
      {"sub%2F%2Findex.html/", 301, "../sub/"},
      {"inner/..%2Findex.html%2F", 400, nullptr},  // a ".." element, as for the plain spelling
      {"index.html/?v=1", 301, "../?v=1"},
  };
  for (const auto& c : cases) {
    std::string target = assets + c.path;
    std::string where = target;
    // Follows redirects for up to four requests. The first three may redirect; if the fourth does
    // too, the chain counts as endless.
    for (int hop = 0; hop < 4; ++hop) {
      auto r = get(where, cookie);
      ASSERT_TRUE(r) << where;
      // Status and location are laid down for the first answer only. Later stops must merely show
      // no page text and come to an end.
      if (hop == 0) {
        EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
        if (c.location != nullptr) {
          EXPECT_EQ(r->header("Location"), c.location) << c.path;
        }
      }
      // The raw placeholder appears only in the unprocessed page, so finding it means index.html
      // went out as a plain file.
      EXPECT_EQ(r->body.find("__NONCE__"), std::string::npos) << where;
      EXPECT_EQ(r->body.find("never served"), std::string::npos) << where;
      if (r->status != 301) break;
      // Every redirect leads on to an end: the directory, which is no asset.
      std::string location = r->header("Location");
      // Redirects may be absolute paths or relative ones; only the relative kind has to be
      // resolved against the path just requested.
      std::string next = location.starts_with("/") ? location : resolveLocation(where, location);
      EXPECT_NE(next, where) << c.path << " redirects to itself";
      where = next;
      if (hop == 3) ADD_FAILURE() << c.path << ": more than three redirects";
    }
  }
  // Not the name alone: other files still answer with a trailing slash as before.
  auto app = get(assets + "js/app.js%2F", cookie);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, 200);
}

TEST_F(ContentTest, TelemetryRowsAreEncodedExactly) {
  std::string cookie = signIn("tm" + testsupport::uniqueSuffix().substr(0, 8));
  // Makes eleven rows: one for the schema, three for hist, since its empty list stores nothing,
  // and seven for the events. The key is spelled "Demo" to show that capitals in it do not matter.
  std::string body =
      "{\"Demo\":\"vontra-demo-b\",\"schema\":{\"cols\": [\"a\"]},"
      "\"hist\":[[1,2],[],[2.7],[-2.5,0.5,1e21,1e-7]],"
      "\"events\":[{\"frame\": 42, \"t\":\"x\"},{\"t\":1},{\"FRAME\":4.5},[1],null,"
      "{\"frame\":null},{\"frame\":99999999999999999999}]}";
  auto r = site_->post("/debug/telemetry", body, {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r->body, m, std::regex("\\{\"rows\":11,\"run_id\":(\\d+)\\}\n")))
      << r->body;
  std::int64_t run = std::stoll(m[1].str());
  auto pool = testsupport::testPool();
  // Read back as text to compare the stored JSON character by character, spacing included.
  auto rows = pool->query(ctx(),
                          "SELECT seq, kind, frame, data::text FROM debug_rows WHERE run_id = $1 "
                          "ORDER BY seq",
                          {run});
  ASSERT_TRUE(rows);
  struct Want {
    const char* kind;
    std::optional<std::int64_t> frame;
    const char* data;
  };
  // Schema and events keep the text they were sent with, while hist numbers are written anew, so
  // 1e21 becomes 1e+21. A hist row's first number is its frame, cut toward zero: 2.7 gives 2 and
  // -2.5 gives -2. An event's frame is NULL when absent or null, but 0 when it is a number that is
  // no 64-bit integer, as with 4.5 under "FRAME".
  const Want want[] = {
      {"schema", std::nullopt, "{\"cols\": [\"a\"]}"},
      {"frame", 1, "{\"v\":[2]}"},
      {"frame", 2, "{\"v\":[]}"},
      {"frame", -2, "{\"v\":[0.5,1e+21,1e-7]}"},
      {"event", 42, "{\"frame\": 42, \"t\":\"x\"}"},
      {"event", std::nullopt, "{\"t\":1}"},
      {"event", 0, "{\"FRAME\":4.5}"},
      {"event", std::nullopt, "[1]"},
      {"event", std::nullopt, "null"},
      {"event", std::nullopt, "{\"frame\":null}"},
      {"event", 0, "{\"frame\":99999999999999999999}"},
  };
  ASSERT_EQ(rows->rows.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& row = rows->rows[i];
    // Sequence numbers run from 0 without gaps across all three kinds, schema first, and the empty
    // hist list does not use one up.
    EXPECT_EQ(row.int64(0), static_cast<std::int64_t>(i));
    EXPECT_EQ(row.text(1), want[i].kind) << i;
    EXPECT_EQ(row.isNull(2), !want[i].frame.has_value()) << i;
    if (want[i].frame) {
      EXPECT_EQ(row.int64(2), *want[i].frame) << i;
    }
    EXPECT_EQ(row.text(3), want[i].data) << i;
  }
  auto owner = pool->queryRow(ctx(), "SELECT user_id, demo FROM debug_runs WHERE id = $1", {run});
  EXPECT_EQ(owner->int64(0), userID_);
  EXPECT_EQ(owner->text(1), "vontra-demo-b");
}

TEST_F(ContentTest, TelemetryRefusals) {
  std::string cookie = signIn("tr" + testsupport::uniqueSuffix().substr(0, 8));
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* answer;
  };
  // A payload that cannot be read and one that lacks content get different messages. The oversized
  // one carries two megabytes of text in a single event and is answered like malformed JSON, with
  // 400 and no status of its own. 1e300 is valid JSON but fits no frame.
  const Case cases[] = {
      {"not json", "{", 400, "invalid telemetry payload\n"},
      {"wrong type", "{\"demo\":5,\"events\":[1]}", 400, "invalid telemetry payload\n"},
      {"non-number in hist", "{\"demo\":\"d\",\"hist\":[[1,\"x\"]]}", 400,
       "invalid telemetry payload\n"},
      {"frame beyond 64 bits", "{\"demo\":\"d\",\"hist\":[[1e300]]}", 400,
       "invalid telemetry payload\n"},
      {"no demo", "{\"events\":[1]}", 400, "telemetry payload needs demo and hist or events\n"},
      {"no data", "{\"demo\":\"d\"}", 400, "telemetry payload needs demo and hist or events\n"},
      {"over the cap", "{\"demo\":\"d\",\"events\":[\"" + std::string(2 << 20, 'x') + "\"]}", 400,
       "invalid telemetry payload\n"},
  };
  for (const auto& c : cases) {
    auto r = site_->post("/debug/telemetry", c.body, {{"Cookie", cookie}});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.answer) << c.name;
  }
  // A hist with one empty list counts as data being present, so the upload is accepted, yet it
  // yields no rows.
  auto onlyEmpty =
      site_->post("/debug/telemetry", "{\"demo\":\"d\",\"hist\":[[]]}", {{"Cookie", cookie}});
  ASSERT_TRUE(onlyEmpty);
  EXPECT_EQ(onlyEmpty->status, 200);
  EXPECT_TRUE(onlyEmpty->body.starts_with("{\"rows\":0,")) << onlyEmpty->body;
  auto anonymous = site_->post("/debug/telemetry", "{\"demo\":\"d\",\"events\":[1]}");
  EXPECT_EQ(anonymous->status, 401);
  // Sent without the help of site_->post, whose requests with the same kind of cookie are
  // accepted. The body "{}" would earn a 400 for lacking a demo, so the 403 shows the request is
  // refused before its content is judged.
  auto noOrigin =
      testsupport::httpRequest(site_->port, "POST", "/debug/telemetry", {{"Cookie", cookie}}, "{}");
  EXPECT_EQ(noOrigin->status, 403);
}

TEST_F(ContentTest, TelemetryFramesSpanTheWhole64BitRange) {
  std::string cookie = signIn("tf" + testsupport::uniqueSuffix().substr(0, 8));
  auto pool = testsupport::testPool();
  // Counts the runs of this test's user only, so uploads by others do not disturb it. Gives -1 if
  // the query fails.
  auto runs = [&] {
    auto row =
        pool->queryRow(ctx(), "SELECT count(*) FROM debug_runs WHERE user_id = $1", {userID_});
    EXPECT_TRUE(row);
    return row ? row->int64(0) : -1;
  };
  // The first number of a row as written, and the frame stored: integers exactly, anything
  // else through a float truncated toward zero.
  const std::pair<const char*, std::int64_t> stored[] = {
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"-9.2e18", -9200000000000000000},
      {"9.2e18", 9200000000000000000},
      {"-9.223372036854775808e18", INT64_MIN},
      {"9007199254740993", 9007199254740993},
      {"-9007199254740993", -9007199254740993},
      {"-0", 0},
      {"7.99", 7},
  };
  std::string hist;
  for (const auto& [text, frame] : stored) {
    // Each value becomes a row of two numbers such as [7.99,1], so the frame differs from row to
    // row and the stored data is {"v":[1]} throughout.
    hist += (hist.empty() ? "[" : ",[") + std::string(text) + ",1]";
  }
  auto r = site_->post("/debug/telemetry", "{\"demo\":\"d\",\"hist\":[" + hist + "]}",
                       {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r->body, m, std::regex("\\{\"rows\":9,\"run_id\":(\\d+)\\}\n")));
  auto rows = pool->query(ctx(),
                          "SELECT frame, data::text FROM debug_rows WHERE run_id = $1 "
                          "ORDER BY seq",
                          {std::int64_t{std::stoll(m[1].str())}});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), std::size(stored));
  for (std::size_t i = 0; i < std::size(stored); ++i) {
    EXPECT_EQ(rows->rows[i].int64(0), stored[i].second) << stored[i].first;
    EXPECT_EQ(rows->rows[i].text(1), "{\"v\":[1]}") << stored[i].first;
  }

  // Taken after the accepted upload, so refused ones must leave exactly this number.
  std::int64_t before = runs();
  // The first two are one past either end of the range. As a double, the largest 64-bit value
  // rounds to the first of them, so a check made in floating point could not tell them apart. The
  // valid row [1] ahead of each must not be stored either.
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "9.3e18", "-1e19",
                           "1e300", "99999999999999999999"}) {
    auto refused = site_->post("/debug/telemetry",
                               "{\"demo\":\"d\",\"hist\":[[1],[" + std::string(text) + "]]}",
                               {{"Cookie", cookie}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << text;
    EXPECT_EQ(refused->body, "invalid telemetry payload\n") << text;
  }
  EXPECT_EQ(runs(), before);
}

// A row the database refuses, here by a trigger, takes the whole upload with it: the run row
// too, and the rows already sent in earlier pieces.
TEST_F(ContentTest, TelemetryUploadIsStoredWholeOrNotAtAll) {
  std::string cookie = signIn("tw" + testsupport::uniqueSuffix().substr(0, 8));
  auto pool = testsupport::testPool();
  // Unique because the function and the trigger live in the database that other tests use too.
  std::string fn = "refuse_" + testsupport::uniqueSuffix().substr(0, 8);
  std::string trigger = "refuse_" + testsupport::uniqueSuffix().substr(0, 8);
  // The comparison includes the JSON quotes, so only a bare string event reading "refuse me" is
  // stopped. Returning NEW lets every other row through; a BEFORE trigger that returns NULL would
  // silently drop it.
  ASSERT_TRUE(pool->exec(ctx(), "CREATE FUNCTION " + fn +
                                    "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                    "IF NEW.data::text = '\"refuse me\"' THEN "
                                    "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$"));
  ASSERT_TRUE(pool->exec(ctx(), "CREATE TRIGGER " + trigger +
                                    " BEFORE INSERT ON debug_rows FOR EACH ROW EXECUTE FUNCTION " +
                                    fn + "()"));
  // Runs when the test ends by any way, including an early return from an ASSERT. It is declared
  // after the names and the pool it refers to, so it is destroyed before them. The trigger is
  // dropped first because it depends on the function.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    (void)pool->exec(ctx(), "DROP TRIGGER IF EXISTS " + trigger + " ON debug_rows");
    (void)pool->exec(ctx(), "DROP FUNCTION IF EXISTS " + fn + "()");
  }};

  // Some 40,000 rows: the upload goes to the database in several pieces.
  auto upload = [&](const std::string& last) {
    // Holds a real tab and line end between tokens and an escaped tab inside a string, two things
    // that have to survive in different forms.
    std::string body = "{\"demo\":\"whole\",\"schema\":{\"k\":\t\r\n\"a\\tb\"},\"hist\":[";
    for (int i = 0; i < 20000; ++i)
      body += (i == 0 ? "[" : ",[") + std::to_string(i) + ",0.5]";
    body += "],\"events\":[";
    for (int i = 0; i < 20000; ++i)
      body += "{\"frame\":" + std::to_string(i) + ",\"t\":\"x\\\\y\"},";
    // Every event in the loop ends with a comma, so this closing string completes the list and is
    // also the very last row to be inserted.
    body += "\"" + last + "\"]}";
    return site_->post("/debug/telemetry", body, {{"Cookie", cookie}});
  };
  // The refused row comes after 40,001 good ones, so much of the upload has been sent by the time
  // the database objects.
  auto refused = upload("refuse me");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "telemetry store failed\n");
  // The user is new to this test, so zero means that not even the run row was kept.
  auto runs =
      pool->queryRow(ctx(), "SELECT count(*) FROM debug_runs WHERE user_id = $1", {userID_});
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->int64(0), 0);

  // The same upload with another last word, while the trigger is still in place. Its success shows
  // that the refusal came from that one row and not from the size.
  auto stored = upload("fine");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;
  EXPECT_TRUE(stored->body.starts_with("{\"rows\":40002,")) << stored->body;
  // One schema row, 20,000 hist rows and 20,001 events make 40,002. With that many distinct
  // numbers and a highest of 40,001, the sequence has no gap or repeat across the pieces. The
  // smallest event text is the plain string, which sorts ahead of the objects.
  auto rows = pool->queryRow(ctx(),
                             "SELECT count(*), max(seq), count(DISTINCT seq), "
                             "min(data::text) FILTER (WHERE kind = 'event') "
                             "FROM debug_rows r JOIN debug_runs d ON d.id = r.run_id "
                             "WHERE d.user_id = $1",
                             {userID_});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->int64(0), 40002);
  EXPECT_EQ(rows->int64(1), 40001);
  EXPECT_EQ(rows->int64(2), 40002);
  EXPECT_EQ(rows->text(3), "\"fine\"");
  // Backslashes, tabs and line ends reach the database as they were written.
  auto texts = pool->query(ctx(),
                           "SELECT data::text FROM debug_rows r JOIN debug_runs d "
                           "ON d.id = r.run_id WHERE d.user_id = $1 AND seq IN (0, 20001) "
                           "ORDER BY seq",
                           {userID_});
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->rows.size(), 2u);
  EXPECT_EQ(texts->rows[0].text(0), "{\"k\":\t\r\n\"a\\tb\"}");
  EXPECT_EQ(texts->rows[1].text(0), "{\"frame\":0,\"t\":\"x\\\\y\"}");
}

// Stands outside the fixture because it needs a server with a different directory. The server must
// start and sign users in without its content; only a request that needs the directory fails.
TEST(ContentMissing, LauncherAnswers503) {
  auto site = testsupport::startSite({{"SITE_CONTENT_DIR", "/nonexistent-content-dir"}});
  auto users = auth::user::NewStore(testsupport::testPool());
  auto u = users->Create(ctx(), "cm" + testsupport::uniqueSuffix() + "@example.com",
                         "cm" + testsupport::uniqueSuffix().substr(0, 8));
  auto s = site.post("/debug/session", "{\"user_id\":" + std::to_string(u->ID) + "}");
  // Signed in, because an anonymous request for the launcher would be redirected to the login page
  // before the directory mattered.
  auto r = site.get("/", {{"Cookie", cookiePair(s->header("Set-Cookie"))}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "content unavailable\n");
  EXPECT_TRUE(site.proc->waitForStdout("\"msg\":\"content directory unreadable\"", 5s));
}

}  // namespace
