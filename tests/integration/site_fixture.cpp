/*
 * Builds the environment for a site process, starts it on a local port and sends it requests.
 * startSite picks a free port and passes it to startSiteOn, which lays the overrides over siteEnv
 * and waits for the port to accept. That one port sets the listen address, the allowed origin and
 * the target of each request, so the three agree.
 */
#include "integration/site_fixture.hpp"

#include <gtest/gtest.h>

namespace testsupport {

using namespace std::chrono_literals;

std::map<std::string, std::string> siteEnv(int port) {
  return {
      {"AUTH_POSTGRES_DSN", requireEnv("TEST_POSTGRES_DSN")},
      {"AUTH_REDIS_ADDR", requireEnv("TEST_REDIS_ADDR")},
      {"AUTH_REDIS_PASSWORD", requireEnv("TEST_REDIS_PASSWORD")},
      {"AUTH_SESSION_HMAC_KEY", std::string(32, 'k')},
      {"AUTH_ALLOWED_ORIGINS", "http://localhost:" + std::to_string(port)},
      {"SITE_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"SITE_CONTENT_DIR", "/nonexistent-content"},
  };
}

RunningSite startSite(const std::map<std::string, std::string>& overrides) {
  return startSiteOn(freePort(), overrides);
}

RunningSite startSiteOn(int port, const std::map<std::string, std::string>& overrides) {
  auto env = siteEnv(port);
  for (const auto& [k, v] : overrides) env[k] = v;
  RunningSite s;
  s.port = port;
  s.proc = std::make_unique<Process>(SITE_BINARY, std::vector<std::string>{}, env);
  // EXPECT_TRUE does not stop the caller, which still gets a RunningSite when the port never
  // opened.
  EXPECT_TRUE(waitForPort(port, 15s)) << s.proc->stderrText();
  return s;
}

std::optional<HttpResponse> RunningSite::post(
    const std::string& target, const std::string& body,
    std::vector<std::pair<std::string, std::string>> headers) {
  headers.insert(headers.begin(), {"Origin", origin()});
  return httpRequest(port, "POST", target, headers, body);
}

std::optional<HttpResponse> RunningSite::get(
    const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  return httpRequest(port, "GET", target, headers);
}

std::string cookiePair(const std::string& setCookie) {
  // Without a ';' find gives npos, and substr then returns the whole value.
  return setCookie.substr(0, setCookie.find(';'));
}

}  // namespace testsupport
