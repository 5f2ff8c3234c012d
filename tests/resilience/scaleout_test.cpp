// Two site processes sharing one PostgreSQL and one Redis, optionally behind nginx: ceremony
// state, sessions and begin limits must not depend on which process answers.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "resilience/harness.hpp"

namespace {

using namespace std::chrono_literals;
using resilience::Env;
using testsupport::RunningSite;

// Drives the same flows through two site processes started with matching settings, sending
// successive steps to alternating ones, so a step passes only if state written by one is seen by
// the other. The limit tests spend one address's budget across both and then ask each for one
// request more. The last test repeats this through a private nginx, sending raw requests from a
// chosen loopback address, and then asks the sites directly which address was charged. Ports are
// picked before either process starts, because each environment names both.
struct Pair {
  RunningSite one, two;
};

Pair startPair(const Env& extra = {}) {
  int p1 = testsupport::freePort(), p2 = testsupport::freePort();
  // Nothing listens on p1 yet, so a second call could return the same number, and the two sites
  // would then compete for one port.
  while (p2 == p1)
    p2 = testsupport::freePort();
  // Each environment names its own port first and then both, because the tests finish ceremonies
  // on one process with the other's origin.
  auto e1 = resilience::passkeyEnv(p1, {p1, p2});
  auto e2 = resilience::passkeyEnv(p2, {p1, p2});
  // Applied after passkeyEnv, so an entry in extra wins over a default, and to both processes, so
  // that their limits agree.
  for (const auto& [k, v] : extra)
    e1[k] = e2[k] = v;
  return {testsupport::startSiteOn(p1, e1), testsupport::startSiteOn(p2, e2)};
}

TEST(ScaleOut, CeremoniesAndSessionsCrossBetweenProcesses) {
  Pair sites = startPair();
  std::string page = sites.one.origin();  // the browser's page, whichever process answers

  // Registration begun on one process, finished on the other.
  auto who = resilience::invite();
  resilience::Passkey key;
  auto begin = resilience::registerBegin(sites.one, who);
  ASSERT_TRUE(begin && begin->status == 200) << (begin ? begin->body : "no answer");
  // The begin answer is handed on unchanged, and page is the first site's origin, so the second
  // has to accept both a transaction and an origin that are not its own.
  auto finish = resilience::registerFinish(sites.two, who, begin->body, page, key);
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->status, 200) << finish->body;
  EXPECT_NE(finish->body.find("\"enrolled_count\":1"), std::string::npos) << finish->body;

  // Sign-in begun on the second, finished on the first; the session works on both.
  auto lb = resilience::loginBegin(sites.two, who.email, who.ip);
  ASSERT_TRUE(lb && lb->status == 200) << (lb ? lb->body : "no answer");
  // The mirror image of the registration: the first process answers while the origin is the
  // second's.
  auto lf = resilience::loginFinish(sites.one, who.ip, lb->body, sites.two.origin(), key);
  ASSERT_TRUE(lf);
  ASSERT_EQ(lf->status, 200) << lf->body;
  std::string cookie = testsupport::cookiePair(lf->header("Set-Cookie"));
  for (auto* s : {&sites.one, &sites.two}) {
    auto r = s->get("/whoami", {{"Cookie", cookie}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find("\"user_id\":" + std::to_string(key.userID)), std::string::npos);
  }

  // A transaction is taken once, whichever process sees it first.
  auto again = resilience::loginBegin(sites.one, who.email, who.ip);
  ASSERT_TRUE(again && again->status == 200);
  auto used = resilience::loginFinish(sites.two, who.ip, again->body, page, key);
  ASSERT_TRUE(used && used->status == 200) << (used ? used->body : "no answer");
  // The first process began this transaction but did not finish it, so a refusal here shows that
  // the use on the second was visible to it. The exact body tells a spent transaction from a
  // request refused for another reason.
  auto replay = resilience::loginFinish(sites.one, who.ip, again->body, page, key);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 400);
  EXPECT_EQ(replay->body, "transaction expired or unknown\n");

  // A dev session from one process, honoured and revoked across both.
  std::int64_t userID = resilience::newUser();
  std::string dev = resilience::signIn(sites.one, userID);
  ASSERT_FALSE(dev.empty());
  EXPECT_EQ(sites.two.get("/whoami", {{"Cookie", dev}})->status, 200);
  // Logged out on the process that did not issue the session, then tried on the one that did: a
  // session remembered only inside the issuing process would still answer 200.
  auto out = sites.two.post("/auth/logout", "", {{"Cookie", dev}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(sites.one.get("/whoami", {{"Cookie", dev}})->status, 401);
}

TEST(ScaleOut, BeginLimitCountsAcrossProcesses) {
  Pair sites = startPair({{"AUTH_RATELIMIT_LOGIN_BEGIN", "3"}});
  // A fresh address starts with an unused budget, whatever other runs have left in the shared
  // store.
  std::string ip = resilience::randomIP();
  // Uses up the budget of three as two plus one. With a counter in each process, the next two
  // requests would be the second on one site and the third on the other, and both would pass.
  RunningSite* order[] = {&sites.one, &sites.two, &sites.one};
  for (auto* s : order) {
    auto r = resilience::loginBegin(*s, "nobody@example.com", ip);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  for (auto* s : {&sites.two, &sites.one}) {
    auto r = resilience::loginBegin(*s, "nobody@example.com", ip);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429) << "port " << s->port;
    EXPECT_EQ(r->body, "rate limited\n");
  }
  // Same email, new address: the limit goes by address, not by account.
  auto other = resilience::loginBegin(sites.two, "nobody@example.com", resilience::randomIP());
  EXPECT_EQ(other->status, 200) << "another address has its own budget";
}

// nginx in front of both, as deployed: it replaces X-Forwarded-For with the peer's address.
class Nginx {
 public:
  Nginx(int port, const std::vector<int>& upstreams) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/res-nginx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string servers;
    for (int p : upstreams)
      servers += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx starts. Every path written lies under dir_, so nginx needs no system directory and
    // instances do not collide.
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
        << "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_
        << "/proxy;\n  fastcgi_temp_path " << dir_ << "/fcgi;\n  uwsgi_temp_path " << dir_
        << "/uwsgi;\n  scgi_temp_path " << dir_ << "/scgi;\n  upstream sites {\n"
        << servers << "  }\n  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location / {\n      proxy_pass http://sites;\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Host $http_host;\n"
        << "      proxy_set_header X-Forwarded-For $remote_addr;\n    }\n  }\n}\n";
    // With both directives nginx stays one foreground process, the direct child that proc_ holds,
    // with no worker left behind it.
    proc_ = std::make_unique<testsupport::Process>(
        "/usr/sbin/nginx",
        std::vector<std::string>{"-c", dir_ + "/nginx.conf", "-p", dir_, "-g",
                                 "daemon off; master_process off;"},
        std::map<std::string, std::string>{});
    // The outcome is only stored, since a constructor cannot use a fatal assertion; the test
    // checks ok() and prints log().
    ok_ = testsupport::waitForPort(port, 5s);
  }
  ~Nginx() {
    // The process goes first, as its pid file, log and temporary directories are in the directory
    // removed next.
    proc_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string log() {
    std::ifstream in(dir_ + "/error.log");
    // Complaints made before the error log is opened go to stderr, so both texts are joined.
    return std::string(std::istreambuf_iterator<char>(in), {}) + proc_->stderrText();
  }

 private:
  std::string dir_;
  std::unique_ptr<testsupport::Process> proc_;
  bool ok_ = false;
};

// One request from a chosen loopback source address, through the proxy.
std::optional<testsupport::HttpResponse> viaProxy(int port, const std::string& source,
                                                  const std::string& raw) {
  testsupport::HttpConn s(testsupport::connectLocal(port, source));
  if (!s.valid() || !s.send(raw)) return std::nullopt;
  bool closed = false;
  // Reads up to the close, so raw has to ask for "Connection: close"; a kept-alive connection
  // would hold this for the full 10 s.
  auto all = testsupport::parseResponses(s.readUntilClose(10s, &closed));
  if (all.empty()) return std::nullopt;
  return all[0];
}

TEST(ScaleOut, BehindNginxTheClientAddressReachesBothProcesses) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Pair sites = startPair({{"AUTH_RATELIMIT_LOGIN_BEGIN", "3"}});
  int proxyPort = testsupport::freePort();
  // Declared after sites and therefore destroyed before them, so the proxy stops ahead of its
  // upstreams.
  Nginx nginx(proxyPort, {sites.one.port, sites.two.port});
  ASSERT_TRUE(nginx.ok()) << nginx.log();

  // A loopback source of its own, so the site sees an address nobody else uses.
  auto b = lib::crypto::randomBytes(3);
  // Goes through unsigned char, since a plain char may be signed: 0xC8 must give 200, not -56.
  auto byte = [&](int i) { return static_cast<int>(static_cast<unsigned char>(b[i])); };
  std::string source = "127." + std::to_string(byte(0)) + "." + std::to_string(byte(1)) + "." +
                       std::to_string(std::max(2, byte(2)));
  std::string spoofed = resilience::randomIP();
  std::string body = "{\"email\":\"nobody@example.com\"}";
  // Host and Origin name the first site's port, not the proxy's, which neither site was told
  // about. nginx passes Host on as it came.
  std::string raw = "POST /auth/webauthn/login/begin HTTP/1.1\r\nHost: localhost:" +
                    std::to_string(sites.one.port) + "\r\nOrigin: " + sites.one.origin() +
                    "\r\nX-Forwarded-For: " + spoofed +
                    "\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // Round robin spreads these over both processes; the shared budget still ends at three.
  for (int i = 0; i < 3; ++i) {
    auto r = viaProxy(proxyPort, source, raw);
    ASSERT_TRUE(r) << nginx.log();
    EXPECT_EQ(r->status, 200) << r->body;
  }
  auto limited = viaProxy(proxyPort, source, raw);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429) << "a spoofed X-Forwarded-For escaped the budget";

  // The budget was charged to the source address, not to the spoofed header.
  for (auto* s : {&sites.one, &sites.two}) {
    // These calls go round nginx and name the source address themselves. A 429 from both shows
    // that the budget spent through the proxy is filed under that address.
    auto direct = resilience::loginBegin(*s, "nobody@example.com", source);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->status, 429) << "port " << s->port;
  }
  // Had the four proxied requests been counted under the spoofed address, its budget would be gone
  // and this would be a 429.
  EXPECT_EQ(resilience::loginBegin(sites.two, "nobody@example.com", spoofed)->status, 200);
}

}  // namespace
