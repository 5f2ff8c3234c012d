/*
 * Supports fault and load tests by observing a running site process, taking its backing services
 * down and driving sign-in flows over HTTP. Users and invites are written straight to the test
 * database, and the site then picks them up through its own routes. A ceremony runs begin, then
 * finish: the begin response body is handed to the finish step, which takes the challenge and
 * transaction id from it. Registration leaves its authenticator in the Passkey, and a later login
 * signs with that same one.
 */
#include "resilience/harness.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/internal/invite/store.hpp"
#include "auth/internal/user/store.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"
#include "support/db.hpp"

namespace resilience {

using namespace std::chrono_literals;
using testsupport::HttpResponse;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A process that is already gone leaves the fields at 0, since neither /proc entry opens. The
// offsets 8 and 6 are the lengths of the labels; atoi and atol skip the padding after them and
// stop at the " kB" unit.
ProcStats procStats(pid_t pid) {
  ProcStats s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) s.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) s.rssKb = std::atol(line.c_str() + 6);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries, which are not descriptors.
      if (e->d_name[0] != '.') ++s.fds;
    }
    ::closedir(d);
  }
  return s;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name sits in parentheses and may itself contain spaces or ")", so the search runs
  // from the end. In "42 (a) b) S 1" the last ")" is followed by a space and then the state, S.
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

// Counts matching lines, not occurrences: a line holding needle twice adds 1.
int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// The thread starts in the body, once mu_ and stop_ are initialized. It uses proc by reference
// until the destructor joins it, so the process object must outlive the drain.
LogDrain::LogDrain(testsupport::Process& proc) : proc_(proc) {
  thread_ = std::thread([this] {
    while (!stop_) {
      {
        std::lock_guard lk(mu_);
        // With before at 0 the loop is skipped when nothing has been read yet, and otherwise ends
        // at the first pass that adds no bytes. The cap of 64 passes keeps a steady writer from
        // holding the lock forever and starving out() and err().
        std::size_t before = 0, now = proc_.stdoutText().size() + proc_.stderrText().size();
        // Each read takes a few KiB; keep going while there is more.
        for (int i = 0; i < 64 && now != before; ++i) {
          before = now;
          now = proc_.stdoutText().size() + proc_.stderrText().size();
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });
}

LogDrain::~LogDrain() {
  stop_ = true;
  thread_.join();
}

std::string LogDrain::out() {
  std::lock_guard lk(mu_);
  return proc_.stdoutText();
}

std::string LogDrain::err() {
  std::lock_guard lk(mu_);
  return proc_.stderrText();
}

namespace {

bool runStack(const std::string& verb) {
  const char* stack = std::getenv("TEST_STACK");
  if (stack == nullptr || *stack == '\0') {
    ADD_FAILURE() << "TEST_STACK is not set: run the tests through dev/test (or export "
                     "TEST_STACK=\"$PWD/dev/stack --name test\")";
    return false;
  }
  // The shell splits TEST_STACK into words, so it can carry arguments as well as a program path.
  // Only exit status 0 counts as success.
  std::string cmd = std::string(stack) + " " + verb + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

// A failed stop is recorded as a test failure but does not throw, so callers check stopped()
// before relying on the outage.
Outage::Outage(std::string service) : service_(std::move(service)) {
  stopped_ = runStack(service_ + "-stop");
  EXPECT_TRUE(stopped_) << service_ << "-stop failed";
}

Outage::~Outage() {
  if (!ended_) end();
}

bool Outage::end() {
  // Set before the attempts, so that after an explicit end() the destructor does not run the start
  // again, even if all three attempts failed.
  ended_ = true;
  // Started even when the stop seemed to fail: the service may be half down.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (runStack(service_ + "-start")) return true;
    std::this_thread::sleep_for(500ms);
  }
  ADD_FAILURE() << service_ << "-start failed three times";
  return false;
}

std::int64_t newUser() {
  auto users = auth::user::NewStore(testsupport::testPool());
  std::string tag = testsupport::uniqueSuffix();
  auto u = users->Create(lib::Context::background().withTimeout(10s), "res" + tag + "@example.com",
                         "rs" + tag.substr(0, 10));
  EXPECT_TRUE(u) << u.error().text();
  return u ? u->ID : 0;
}

std::string signIn(testsupport::RunningSite& site, std::int64_t userID, int* status) {
  auto r = site.post("/debug/session", "{\"user_id\":" + std::to_string(userID) + "}");
  // Status 0 means that no HTTP answer arrived, which sets it apart from a refusal by the site.
  if (status) *status = r ? r->status : 0;
  if (!r || r->status != 201) return "";
  return testsupport::cookiePair(r->header("Set-Cookie"));
}

std::string jsonText(const std::string& json, std::initializer_list<const char*> path) {
  auto n = lib::json::parse(json);
  if (!n) return "";
  lib::json::Node cur = *n;
  for (const char* key : path) {
    bool found = false;
    for (const auto& m : cur.members) {
      if (m.key == key) {
        // m lives inside cur.members, so the value is copied out before cur is overwritten. The
        // loop must break right after, because the assignment replaces the container being
        // iterated.
        lib::json::Node next = m.value;
        cur = next;
        found = true;
        break;
      }
    }
    if (!found) return "";
  }
  // Non-string values such as the number in user_id come back as their raw JSON text.
  return cur.string.empty() ? std::string(cur.raw) : cur.string;
}

std::string jsonString(const std::string& s) {
  std::string out;
  lib::json::appendString(out, s);
  return out;
}

std::string randomIP() {
  auto b = lib::crypto::randomBytes(3);
  // The cast keeps bytes above 127 positive where char is signed: 0xC8 gives 200, not -56.
  return "10." + std::to_string(static_cast<unsigned char>(b[0])) + "." +
         std::to_string(static_cast<unsigned char>(b[1])) + "." +
         std::to_string(static_cast<unsigned char>(b[2]));
}

Env passkeyEnv(int port, const std::vector<int>& ports) {
  std::string origins;
  for (int p : ports) {
    if (!origins.empty()) origins += ",";
    origins += "http://localhost:" + std::to_string(p);
  }
  return {{"SITE_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"AUTH_ALLOWED_ORIGINS", origins},
          {"AUTH_WEBAUTHN_RP_ORIGINS", origins},
          {"AUTH_WEBAUTHN_RP_ID", "localhost"},
          {"AUTH_RATELIMIT_REGISTER_BEGIN", "1000"},
          {"AUTH_RATELIMIT_LOGIN_BEGIN", "1000"}};
}

// On failure the token stays empty and the test is marked failed, but the invitee is still
// returned.
Invitee invite() {
  auto invites = auth::invite::NewStore(testsupport::testPool());
  std::string tag = testsupport::uniqueSuffix();
  Invitee who{"res" + tag + "@example.com", "", randomIP()};
  auto token = invites->Create(lib::Context::background().withTimeout(10s), who.email,
                               "ri" + tag.substr(0, 10), 3600s);
  EXPECT_TRUE(token) << token.error().text();
  if (token) who.token = *token;
  return who;
}

std::optional<HttpResponse> registerBegin(testsupport::RunningSite& site, const Invitee& who) {
  return site.post(
      "/auth/webauthn/register/begin",
      "{\"email\":" + jsonString(who.email) + ",\"invite_token\":" + jsonString(who.token) + "}",
      {{"X-Forwarded-For", who.ip}});
}

std::optional<HttpResponse> registerFinish(testsupport::RunningSite& site, const Invitee& who,
                                           const std::string& beginBody,
                                           const std::string& clientOrigin, Passkey& key) {
  auto handle =
      lib::crypto::base64UrlDecode(jsonText(beginBody, {"options", "publicKey", "user", "id"}));
  // Replaces any authenticator already in key. The user handle comes from the begin answer, and is
  // empty if that answer lacks it or it does not decode.
  key.auth.emplace(-7, handle.value_or(""));
  key.userID = std::atoll(jsonText(beginBody, {"user_id"}).c_str());
  webauthn_test::Registration reg;
  reg.rpId = "localhost";
  reg.origin = clientOrigin;
  reg.challenge = jsonText(beginBody, {"options", "publicKey", "challenge"});
  auto out = key.auth->makeCredential(reg);
  // jsonText returns the bare string, so txn_id has to be quoted again for the new body.
  return site.post("/auth/webauthn/register/finish",
                   "{\"txn_id\":" + jsonString(jsonText(beginBody, {"txn_id"})) + ",\"response\":" +
                       out.json() + ",\"invite_token\":" + jsonString(who.token) + "}",
                   {{"X-Forwarded-For", who.ip}});
}

std::optional<HttpResponse> loginBegin(testsupport::RunningSite& site, const std::string& email,
                                       const std::string& ip) {
  return site.post("/auth/webauthn/login/begin", "{\"email\":" + jsonString(email) + "}",
                   {{"X-Forwarded-For", ip}});
}

// key must have been through registerFinish first: key.auth is dereferenced without a check.
std::optional<HttpResponse> loginFinish(testsupport::RunningSite& site, const std::string& ip,
                                        const std::string& beginBody,
                                        const std::string& clientOrigin, Passkey& key) {
  webauthn_test::Assertion a;
  a.rpId = "localhost";
  a.origin = clientOrigin;
  a.challenge = jsonText(beginBody, {"options", "publicKey", "challenge"});
  auto out = key.auth->getAssertion(a);
  return site.post("/auth/webauthn/login/finish",
                   "{\"txn_id\":" + jsonString(jsonText(beginBody, {"txn_id"})) +
                       ",\"response\":" + out.json() + "}",
                   {{"X-Forwarded-For", ip}});
}

}  // namespace resilience
