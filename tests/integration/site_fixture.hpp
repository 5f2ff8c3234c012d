#pragma once

// Starts the real site binary against the test stack.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace testsupport {

std::map<std::string, std::string> siteEnv(int port);

struct RunningSite {
  int port = 0;
  std::unique_ptr<Process> proc;
  std::string origin() const { return "http://localhost:" + std::to_string(port); }
  // A request with the allowed Origin, plus extra headers.
  std::optional<HttpResponse> post(const std::string& target, const std::string& body,
                                   std::vector<std::pair<std::string, std::string>> headers = {});
  std::optional<HttpResponse> get(const std::string& target,
                                  std::vector<std::pair<std::string, std::string>> headers = {});
};

// Waits until the port accepts; overrides replace entries of siteEnv.
RunningSite startSite(const std::map<std::string, std::string>& overrides = {});
RunningSite startSiteOn(int port, const std::map<std::string, std::string>& overrides);

// "sid=..." from a Set-Cookie header value (up to the first ';').
std::string cookiePair(const std::string& setCookie);

}  // namespace testsupport
