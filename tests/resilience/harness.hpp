#pragma once

// Tools for fault and load tests of the site binary: /proc readings, service outages that
// always end, and passkey ceremonies with the soft authenticator. Raw sockets come from
// support/http_client.hpp.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/site_fixture.hpp"
#include "lib/webauthn/soft_authenticator.hpp"
#include "support/http_client.hpp"

namespace resilience {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Env = std::map<std::string, std::string>;

double secondsSince(Clock::time_point t);

// ----- the site process -----

struct ProcStats {
  int threads = 0;
  int fds = 0;
  long rssKb = 0;
};
ProcStats procStats(pid_t pid);
// Running and not a zombie.
bool alive(pid_t pid);
int countLines(const std::string& text, const std::string& needle);

// Keeps reading a child's output so that a chatty server never blocks on a full pipe (the
// fixture reads only when asked). All access to the process's output goes through this.
class LogDrain {
 public:
  explicit LogDrain(testsupport::Process& proc);
  ~LogDrain();
  LogDrain(const LogDrain&) = delete;
  LogDrain& operator=(const LogDrain&) = delete;
  std::string out();
  std::string err();

 private:
  testsupport::Process& proc_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ----- services -----

// Stops a test service ("pg" or "redis") and starts it again when it goes out of scope, even
// when the test fails, so that others sharing the stack get it back.
class Outage {
 public:
  explicit Outage(std::string service);
  ~Outage();
  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;
  bool stopped() const { return stopped_; }
  // Starts the service now; true when it came back.
  bool end();

 private:
  std::string service_;
  bool stopped_ = false;
  bool ended_ = false;
};

// ----- accounts and ceremonies -----

// An active-less fresh user; returns its id (0 on failure, with a test failure).
std::int64_t newUser();
// Signs in through the dev route on the site; "sid=..." or "" with the status in *status.
std::string signIn(testsupport::RunningSite& site, std::int64_t userID, int* status = nullptr);

std::string jsonText(const std::string& json, std::initializer_list<const char*> path);
std::string jsonString(const std::string& s);
// "10.a.b.c", different every call.
std::string randomIP();

// A site whose relying party accepts every origin in origins (ports of the sites that
// share the ceremony state).
Env passkeyEnv(int port, const std::vector<int>& ports);

struct Invitee {
  std::string email;
  std::string token;
  std::string ip;
};
Invitee invite();

// One passkey ceremony step against a site; the caller picks which site answers which step.
struct Passkey {
  std::optional<webauthn_test::SoftAuthenticator> auth;
  std::int64_t userID = 0;
};
std::optional<testsupport::HttpResponse> registerBegin(testsupport::RunningSite& site,
                                                       const Invitee& who);
// Finishes a registration begun with beginBody; clientOrigin is the page's origin.
std::optional<testsupport::HttpResponse> registerFinish(testsupport::RunningSite& site,
                                                        const Invitee& who,
                                                        const std::string& beginBody,
                                                        const std::string& clientOrigin,
                                                        Passkey& key);
std::optional<testsupport::HttpResponse> loginBegin(testsupport::RunningSite& site,
                                                    const std::string& email,
                                                    const std::string& ip);
std::optional<testsupport::HttpResponse> loginFinish(testsupport::RunningSite& site,
                                                     const std::string& ip,
                                                     const std::string& beginBody,
                                                     const std::string& clientOrigin, Passkey& key);

}  // namespace resilience
