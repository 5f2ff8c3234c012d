// Modules that describe themselves in module.json, through the real server: who sees and opens
// them, what the launcher says of them, cross-origin isolation, and manifests that close a module.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/internal/user/store.hpp"
#include "integration/site_fixture.hpp"
#include "support/db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::cookiePair;
using testsupport::RunningSite;

// Builds module directories in a temporary content root, starts the real server on it and compares
// what members with and without a role get back over HTTP. Each test writes its modules first and
// then calls start(), which passes the root to the server in SITE_CONTENT_DIR. Members can be made
// only after that, because their session cookie comes from the running site, while their accounts
// and roles go straight into the database through the test pool. That cookie then decides what the
// launcher, page and asset requests are allowed to see.
lib::Context ctx() {
  return lib::Context::background().withTimeout(10s);
}

// Makes the parent directories first, since an ofstream creates none, and truncates, so the same
// call can replace a manifest while the server is running.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A module with a page and a file, and module.json holding manifest (none when null).
void module(const fs::path& root, const std::string& name, const char* manifest) {
  writeFile(root / name / "index.html", "<p>" + name + "</p>");
  writeFile(root / name / "file.txt", name + "\n");
  if (manifest != nullptr) writeFile(root / name / "module.json", manifest);
}

// Each test gets its own content root and server, so one test's modules cannot show up in
// another's launcher.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("manifests-" + testsupport::uniqueSuffix());
    fs::create_directories(root);
    // The role row outlives the test in the shared database, so the insert accepts finding it
    // already there.
    testsupport::mustExec(*pool,
                          "INSERT INTO roles (name) VALUES ('physics') ON CONFLICT DO NOTHING");
  }
  void TearDown() override { fs::remove_all(root); }

  // Kept out of SetUp so that a test can lay out its modules before the server comes up.
  void start() { site = testsupport::startSite({{"SITE_CONTENT_DIR", root.string()}}); }

  // A signed-in member holding roles; the cookie.
  std::string member(const std::vector<std::string>& roles) {
    auto users = auth::user::NewStore(pool);
    std::string tag = testsupport::uniqueSuffix();
    auto u = users->Create(ctx(), "mf" + tag + "@example.com", "mf" + tag.substr(0, 10));
    EXPECT_TRUE(u) << u.error().text();
    for (const auto& role : roles)
      EXPECT_TRUE(users->AssignRole(ctx(), u->ID, role));
    // The debug route turns a user id into a session, so no sign-in ceremony is needed to get a
    // cookie.
    auto r = site.post("/debug/session", "{\"user_id\":" + std::to_string(u->ID) + "}");
    return cookiePair(r->header("Set-Cookie"));
  }

  // A request that fails is recorded as a test failure and yields a default response, so callers
  // can read its fields without checking first.
  testsupport::HttpResponse get(const std::string& target, const std::string& cookie) {
    auto r = site.get(target, {{"Cookie", cookie}});
    EXPECT_TRUE(r) << target;
    return r.value_or(testsupport::HttpResponse{});
  }

  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();
  fs::path root;
  RunningSite site;
};

TEST_F(ManifestTest, RolesDecideWhoSeesAndOpensAModuleAndABadManifestClosesIt) {
  const std::string longTitle(81, 't');
  const std::string longText(301, 'd');
  struct Case {
    std::string name;
    std::string manifest;  // "-": none
    // What a member without roles and a member holding physics may open; both false means the
    // manifest closes the module to everyone.
    bool forAll, forPhysics;
  };
  // An unknown key such as "extra" does no harm, and an empty role list restricts nobody. One role
  // of the list is enough: "physics" also names staff, yet a member holding only physics gets in.
  const std::vector<Case> cases = {
      {"absent", "-", true, true},
      {"open", R"({"title":"Orbit lab","description":"N-body demo","extra":[1,2]})", true, true},
      {"empty-roles", R"({"roles":[]})", true, true},
      {"physics", R"({"title":"Physics only","roles":["physics","staff"]})", false, true},
      {"bad-json", R"({"title":"x")", false, false},
      {"not-object", R"(["physics"])", false, false},
      {"title-type", R"({"title":5})", false, false},
      {"title-empty", R"({"title":""})", false, false},
      {"title-long", R"({"title":")" + longTitle + R"("})", false, false},
      {"text-long", R"({"description":")" + longText + R"("})", false, false},
      {"roles-type", R"({"roles":"physics"})", false, false},
      {"role-name", R"({"roles":["Physics"]})", false, false},
      {"role-null", R"({"roles":[null]})", false, false},
      {"isolated-type", R"({"cross_origin_isolated":"yes"})", false, false},
  };
  for (const auto& c : cases) {
    module(root, "m-" + c.name, c.manifest == "-" ? nullptr : c.manifest.c_str());
  }
  // A directory and a link in module.json's place are no manifest a module may be read by.
  module(root, "m-dir", nullptr);
  // This makes module.json itself a directory.
  fs::create_directories(root / "m-dir/module.json");
  module(root, "m-link", nullptr);
  writeFile(root / "elsewhere.json", R"({"title":"Linked"})");
  // A relative link resolves from the directory holding it, so this one reaches elsewhere.json in
  // the root. That file is a valid manifest, so the module is closed for the link and not for its
  // content.
  fs::create_symlink("../elsewhere.json", root / "m-link/module.json");
  start();

  std::string stranger = member({});
  std::string physicist = member({"physics"});
  auto strangerLauncher = get("/", stranger);
  auto physicistLauncher = get("/", physicist);
  ASSERT_EQ(strangerLauncher.status, 200);
  auto check = [&](const std::string& name, bool forAll, bool forPhysics) {
    SCOPED_TRACE(name);
    // Pairs each member with the launcher page already fetched for them and the admission
    // expected, so a module must be listed exactly when it can be opened.
    for (auto [who, cookie, launcher, admitted] :
         {std::tuple{"stranger", stranger, strangerLauncher.body, forAll},
          std::tuple{"physicist", physicist, physicistLauncher.body, forPhysics}}) {
      SCOPED_TRACE(who);
      EXPECT_EQ(launcher.find("href=\"/demos/" + name + "/\"") != std::string::npos, admitted);
      for (const std::string& target :
           {"/demos/" + name + "/", "/apps/" + name + "/", "/demos/" + name + "/assets/file.txt"}) {
        auto r = get(target, cookie);
        // Refusal is a 404 with the plain not-found body, so it does not tell the member that the
        // module exists.
        EXPECT_EQ(r.status, admitted ? 200 : 404) << target;
        if (!admitted) {
          EXPECT_EQ(r.body, "404 page not found\n") << target;
        }
      }
      // This holds for admitted members too: the manifest sits beside file.txt, which they can
      // fetch, but is itself withheld.
      auto manifest = get("/demos/" + name + "/assets/module.json", cookie);
      EXPECT_EQ(manifest.status, 404) << "never served";
    }
  };
  for (const auto& c : cases)
    check("m-" + c.name, c.forAll, c.forPhysics);
  check("m-dir", false, false);
  check("m-link", false, false);
  // A missing module answers exactly as a closed one does.
  EXPECT_EQ(get("/demos/m-missing/", stranger).body, "404 page not found\n");

  // Each closed module is logged once, however often it is asked for.
  std::this_thread::sleep_for(200ms);
  std::string logs = site.proc->stdoutText();
  // By now both members have loaded the launcher and sent four requests for each of these, so
  // logging per request would show up as repeated lines.
  for (const char* name : {"m-bad-json", "m-title-long", "m-role-name", "m-dir", "m-link"}) {
    std::string line =
        "\"msg\":\"module manifest invalid\",\"module\":\"" + std::string(name) + "\"";
    auto first = logs.find(line);
    EXPECT_NE(first, std::string::npos) << name << "\n" << logs;
    // If the line is missing, first is npos and first + 1 wraps to 0; this search then finds
    // nothing either, and only the check above fails.
    EXPECT_EQ(logs.find(line, first + 1), std::string::npos) << name << ": logged twice";
  }
}

TEST_F(ManifestTest, LauncherShowsTitlesAndDescriptionsSortedByTitle) {
  // The directory names run against the titles: sorting by name would put alpha first, sorting by
  // title puts zeta first.
  module(root, "vontra-demo-zeta", R"({"title":"Alpha <lab>","description":"Runs & \"sims\""})");
  module(root, "vontra-demo-beta", nullptr);
  module(root, "vontra-demo-alpha", R"({"title":"Zulu"})");
  module(root, "vontra-app-notes", R"({"title":"Notes","description":"Write things down"})");
  start();
  auto r = get("/", member({}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto at = [&](const std::string& s) { return r.body.find(s); };
  // Titles escaped as text, the directory name beneath, the description after it.
  EXPECT_NE(at("Alpha &lt;lab&gt;<small>vontra-demo-zeta</small>"
               "<span class=\"desc\">Runs &amp; &#34;sims&#34;</span>"),
            std::string::npos)
      << r.body;
  // Without a title the entry shows the name less its prefix, and the link closes right after the
  // full name because there is no description.
  EXPECT_NE(at("beta<small>vontra-demo-beta</small></a>"), std::string::npos) << "as before";
  EXPECT_NE(at("Notes<small>vontra-app-notes</small><span class=\"desc\">Write things down"),
            std::string::npos);
  // "Alpha <lab>" < "vontra-demo-beta" (its name, having no title) < "Zulu"? Bytes: upper case
  // sorts before lower case, so Alpha, Zulu, then the untitled module by its name.
  auto alpha = at("/demos/vontra-demo-zeta/");
  auto zulu = at("/demos/vontra-demo-alpha/");
  auto beta = at("/demos/vontra-demo-beta/");
  // A missing link would give npos, the largest position. The order checks alone would accept that
  // for beta, but its entry was already found above.
  EXPECT_LT(alpha, zulu);
  EXPECT_LT(zulu, beta);

  // An edited manifest counts on the next request.
  writeFile(root / "vontra-demo-alpha/module.json", R"({"title":"Yankee","roles":["physics"]})");
  // The edit adds a role as well as a new title, so the entry must vanish for this member and
  // appear renamed for the physicist, without a restart.
  auto again = get("/", member({}));
  EXPECT_EQ(again.body.find("/demos/vontra-demo-alpha/"), std::string::npos);
  auto physicist = get("/", member({"physics"}));
  EXPECT_NE(physicist.body.find("Yankee<small>vontra-demo-alpha</small>"), std::string::npos);
}

TEST_F(ManifestTest, CrossOriginIsolationOnlyWhereAsked) {
  module(root, "isolated", R"({"cross_origin_isolated":true})");
  module(root, "plain", R"({"title":"Plain"})");
  start();
  std::string cookie = member({});
  for (const std::string name : {"isolated", "plain"}) {
    for (const std::string& target :
         {"/demos/" + name + "/", "/demos/" + name + "/assets/file.txt"}) {
      auto r = get(target, cookie);
      ASSERT_EQ(r.status, 200) << target;
      bool asked = name == "isolated";
      EXPECT_EQ(r.header("Cross-Origin-Embedder-Policy"), asked ? "require-corp" : "") << target;
      EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), asked ? "same-origin" : "") << target;
      // The opener policy is the same for both modules; only the embedder and resource policies
      // follow the manifest.
      EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin") << target;
    }
  }
  // The launcher lists the isolated module but must not take on its embedder policy.
  auto launcher = get("/", cookie);
  EXPECT_EQ(launcher.header("Cross-Origin-Embedder-Policy"), "");
}

}  // namespace
