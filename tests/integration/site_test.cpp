// Runs the real site binary against the test stack.

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "integration/site_fixture.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

using testsupport::startSite;

// For tests that start the process themselves because it should fail; startSite would wait for a
// port that never opens and report that as an error.
std::map<std::string, std::string> baseEnv(int port) { return testsupport::siteEnv(port); }

TEST(SiteProcess, StartsServesAndStopsCleanly) {
  auto s = startSite();
  auto lines = s.proc->stdoutLines();
  // Stops the test here if there is no output, since lines[0] on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  // The start line comes first and carries env, addr and content_dir in that order.
  EXPECT_NE(lines[0].find("\"level\":\"INFO\",\"msg\":\"starting site\",\"env\":\"dev\",\"addr\":"
                          "\"127.0.0.1:" + std::to_string(s.port) +
                          "\",\"content_dir\":\"/nonexistent-content\"}"),
            std::string::npos)
      << lines[0];

  auto health = testsupport::httpRequest(s.port, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health->header("Content-Type"), "application/json");

  // An answer without a body has to carry the guard headers too.
  auto fav = testsupport::httpRequest(s.port, "GET", "/favicon.ico");
  ASSERT_TRUE(fav);
  EXPECT_EQ(fav->status, 204);
  EXPECT_EQ(fav->body, "");
  EXPECT_EQ(fav->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(fav->header("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(fav->header("X-Frame-Options"), "DENY");
  EXPECT_EQ(fav->header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(fav->header("Cache-Control"), "no-store");

  // An orderly stop means exit status 0, the shutdown line on stdout and nothing on stderr. The
  // output is read after the exit, when it is complete.
  s.proc->signal(SIGTERM);
  auto status = s.proc->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << s.proc->stderrText();
  EXPECT_NE(s.proc->stdoutText().find("\"msg\":\"shutting down\"}"), std::string::npos);
  EXPECT_EQ(s.proc->stderrText(), "");
}

// The running process's threads whose name starts with prefix ("http-work-"): what the thread
// settings end up as.
int threadsNamed(pid_t pid, const std::string& prefix) {
  int n = 0;
  // Linux keeps a directory for each thread of a process under its task directory, with the
  // thread's name in comm. The kernel cuts names to 15 characters, so a prefix must be shorter
  // than that to leave room for a number.
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name;
    // If a thread ends between the listing and the read, name stays empty and is not counted.
    std::getline(std::ifstream(t.path() / "comm"), name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

TEST(SiteProcess, ThreadSettingsReachTheServer) {
  struct Case {
    std::map<std::string, std::string> env;
    int io, workers;
  };
  // By default one loop per hardware thread and a handler thread per connection of the
  // database pool (10).
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // hardware_concurrency may return 0 when the number is not known, hence the floor of 1 above.
  // The second case uses two different numbers, so settings that were swapped would show.
  const Case cases[] = {
      {{}, cores, 10},
      {{{"SITE_IO_THREADS", "3"}, {"SITE_WORKERS", "4"}}, 3, 4},
  };
  for (const auto& c : cases) {
    auto s = startSite(c.env);
    // The site answers once it listens; its threads start and name themselves around then.
    int io = 0, workers = 0;
    // Looks every 20 ms and leaves as soon as both counts match. After 5 seconds the last counts
    // remain in io and workers, so the checks below report what was really there.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      io = threadsNamed(s.proc->pid(), "http-io-");
      workers = threadsNamed(s.proc->pid(), "http-work-");
      if (io == c.io && workers == c.workers) break;
    }
    EXPECT_EQ(io, c.io);
    EXPECT_EQ(workers, c.workers);
  }
}

TEST(SiteProcess, RouterAnswersCarryTheGuards) {
  auto s = startSite();
  // A null body leaves the body unchecked, as for the redirect; an empty allow expects no Allow
  // value in the answer.
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
    const char* allow;
  };
  std::string origin = "http://localhost:" + std::to_string(s.port);
  // The status shows which step answered: 403 comes from the origin check, 405 from the routing
  // behind it. An origin in capitals passes the check and gets 405, while one with a trailing
  // slash does not match and gets 403. The DELETE shows that an unknown path also answers 405 to
  // such a method.
  const Case cases[] = {
      // Unsafe methods need an allowed origin before routing.
      {"POST", "/healthz", {}, 403, "missing Origin header\n", ""},
      {"POST", "/healthz", {{"Origin", "http://evil.example"}}, 403,
       "cross-origin request blocked\n", ""},
      {"POST", "/healthz", {{"Origin", "HTTP://LOCALHOST:" + std::to_string(s.port)}}, 405,
       "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/healthz", {{"Origin", origin + "/"}}, 403, "cross-origin request blocked\n", ""},
      {"DELETE", "/no/such/page", {{"Origin", origin}}, 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/demos/x", {}, 301, nullptr, ""},
      {"HEAD", "/healthz", {}, 200, "", ""},
  };
  for (const auto& c : cases) {
    auto r = testsupport::httpRequest(s.port, c.method, c.target, c.headers);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    if (c.body != nullptr) {
      EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(r->header("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(r->header("X-Frame-Options"), "DENY") << c.method << " " << c.target;
    EXPECT_EQ(r->header("Cache-Control"), "no-store") << c.method << " " << c.target;
  }
  // The table has no column for Location, so the redirect is asked for again: /demos/x gains its
  // trailing slash.
  auto redirect = testsupport::httpRequest(s.port, "GET", "/demos/x");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->header("Location"), "/demos/x/");
}

TEST(SiteProcess, MalformedRequestsGet400AndTheServerStaysUp) {
  auto s = startSite();
  // In order: no valid request line, a negative length, a header without a colon, and an HTTP
  // version that does not exist.
  const char* raws[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header Without Colon\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
  };
  for (const char* raw : raws) {
    auto r = testsupport::httpRaw(s.port, raw);
    // Getting no answer is accepted as well; if one comes, it has to be an error. The health check
    // after the loop shows that the process outlived all four.
    if (r) {
      EXPECT_GE(r->status, 400) << raw;
    }
  }
  auto health = testsupport::httpRequest(s.port, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(SiteProcess, ProdWritesNoDebugLines) {
  auto s = startSite({{"AUTH_ENV", "prod"}, {"AUTH_TOTP_KEY", std::string(43, 'A') + "="}});
  ASSERT_TRUE(testsupport::httpRequest(s.port, "GET", "/healthz"));
  // SIGINT has to end the site as cleanly as SIGTERM does in the other tests.
  s.proc->signal(SIGINT);
  // wait gives an optional, and an empty one is not equal to 0, so a process that does not stop in
  // time fails here too.
  ASSERT_EQ(s.proc->wait(15s), 0);
  EXPECT_EQ(s.proc->stdoutText().find("\"level\":\"DEBUG\""), std::string::npos);
  // Shows that prod mode took effect and that output was captured; without it, an empty stdout
  // would pass the check above.
  EXPECT_NE(s.proc->stdoutText().find("\"env\":\"prod\""), std::string::npos);
}

TEST(SiteProcess, DevelopmentModeIsAnnouncedOnce) {
  const std::string warning =
      "\"level\":\"WARN\",\"msg\":\"development mode: POST /debug/session issues a session for "
      "any user; set AUTH_ENV=prod in production\"}";
  struct Case {
    const char* env;  // "": unset, which means dev
    int warnings;
  };
  const Case cases[] = {{"", 1}, {"dev", 1}, {"prod", 0}};
  for (const auto& c : cases) {
    // The TOTP key is the same in all three cases, so AUTH_ENV alone makes the difference.
    auto s = startSite({{"AUTH_ENV", c.env}, {"AUTH_TOTP_KEY", std::string(43, 'A') + "="}});
    ASSERT_TRUE(testsupport::httpRequest(s.port, "GET", "/healthz")) << c.env;
    s.proc->signal(SIGTERM);
    ASSERT_EQ(s.proc->wait(15s), 0) << c.env;
    int seen = 0;
    for (const auto& line : s.proc->stdoutLines()) {
      // Counts by the short phrase and then requires the full text, so a reworded or repeated
      // warning fails as well.
      if (line.find("development mode") != std::string::npos) {
        ++seen;
        EXPECT_NE(line.find(warning), std::string::npos) << line;
      }
    }
    EXPECT_EQ(seen, c.warnings) << "AUTH_ENV=" << c.env;
  }
}

// env is laid over baseEnv, so a case names only what it breaks. stderrHas need only occur
// somewhere in the error output.
struct FailCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* stderrHas;
};

TEST(SiteProcess, StartupFailuresExitOneWithTheCause) {
  // The first case expects all the missing settings in one message, not just the first. In the
  // others the prefix shows how far startup came: "parse dsn" fails before any connection is
  // tried, "ping" when the database or Redis is contacted.
  const FailCase cases[] = {
      {"no configuration",
       {{"AUTH_POSTGRES_DSN", ""},
        {"AUTH_REDIS_PASSWORD", ""},
        {"AUTH_SESSION_HMAC_KEY", ""},
        {"AUTH_ALLOWED_ORIGINS", ""}},
       "ERROR fatal error=\"AUTH_POSTGRES_DSN is required; AUTH_REDIS_PASSWORD is required; "
       "AUTH_SESSION_HMAC_KEY must be at least 32 bytes; AUTH_ALLOWED_ORIGINS is required\""},
      {"malformed dsn", {{"AUTH_POSTGRES_DSN", "host=127.0.0.1 port"}}, "error=\"parse dsn: "},
      {"database refuses",
       {{"AUTH_POSTGRES_DSN", "postgres://nobody@127.0.0.1:1/none?sslmode=disable"}},
       "error=\"ping: "},
      {"wrong redis password", {{"AUTH_REDIS_PASSWORD", "wrong-password"}}, "error=\"ping: "},
      {"redis refuses", {{"AUTH_REDIS_ADDR", "127.0.0.1:1"}}, "error=\"ping: "},
  };
  for (const auto& c : cases) {
    int port = testsupport::freePort();
    auto env = baseEnv(port);
    for (const auto& [k, v] : c.env) env[k] = v;
    Process p(SITE_BINARY, {}, env);
    auto status = p.wait(20s);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(*status, 1) << c.name;
    EXPECT_NE(p.stderrText().find(c.stderrHas), std::string::npos)
        << c.name << ": " << p.stderrText();
    // name is a const char*, so it is made a std::string to compare the text and not the pointers.
    if (std::string(c.name) == "no configuration") {
      EXPECT_EQ(p.stdoutText(), "") << "nothing on stdout before the logger exists";
    }
  }
}

TEST(SiteProcess, VersionAndUsage) {
  // Runs with no settings passed, so the version must be printed before any configuration is
  // required.
  Process version(SITE_BINARY, {"--version"}, {});
  EXPECT_EQ(version.wait(10s), 0);
  EXPECT_TRUE(version.stdoutText().starts_with("site ")) << version.stdoutText();
  Process bad(SITE_BINARY, {"--bogus"}, {});
  // Wrong usage exits with 2, which keeps it apart from the 1 of a failed startup.
  EXPECT_EQ(bad.wait(10s), 2);
  EXPECT_NE(bad.stderrText().find("usage: site"), std::string::npos);
}

TEST(SiteProcess, AddressInUseExitsOneAfterCleanup) {
  // The test occupies a port itself. sin_port stays 0, so the kernel picks a free one, and
  // getsockname reads back which it was.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  Process p(SITE_BINARY, {}, baseEnv(port));
  // The socket is closed only after the process has ended; closing it earlier would free the port
  // and let the site start.
  auto status = p.wait(20s);
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // The rest of the environment is the usual one, so the taken port is the only reason left to
  // fail.
  EXPECT_NE(p.stderrText().find("bind: address already in use"), std::string::npos)
      << p.stderrText();
}

}  // namespace
