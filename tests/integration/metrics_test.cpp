// The metrics listener of the real binary: its own address, promtool's approval, and a real
// Prometheus scraping it after a known mixed load, whose counters must match what was sent.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "integration/site_fixture.hpp"
#include "support/db.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpResponse;
using testsupport::RunningSite;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

struct MetricsSite {
  RunningSite site;
  int metricsPort = 0;
  std::optional<HttpResponse> scrape(const std::string& path = "/metrics") const {
    return testsupport::httpRequest(metricsPort, "GET", path);
  }
};

MetricsSite startWithMetrics() {
  MetricsSite s;
  s.metricsPort = testsupport::freePort();
  s.site =
      testsupport::startSite({{"SITE_METRICS_ADDR", "127.0.0.1:" + std::to_string(s.metricsPort)}});
  EXPECT_TRUE(testsupport::waitForPort(s.metricsPort, 5s));
  return s;
}

std::string tempDir() {
  std::string tmpl = ::testing::TempDir() + "metrics-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return tmpl;
}

// Exit status and output of promtool check metrics on text.
int promtoolCheck(const std::string& text, std::string* out) {
  std::string dir = tempDir();
  std::ofstream(dir + "/scrape.txt") << text;
  std::string cmd = std::string(kPromtool) + " check metrics < " + dir + "/scrape.txt 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p))
    *out += buf;
  int status = pclose(p);
  std::filesystem::remove_all(dir);
  return status;
}

std::string urlEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The value of a query that gives one series; nullopt while it gives none.
std::optional<double> promValue(int port, const std::string& query) {
  auto r = testsupport::httpRequest(port, "GET", "/api/v1/query?query=" + urlEncode(query));
  if (!r || r->status != 200) return std::nullopt;
  static const std::regex kValue(R"re("value":\[[0-9.e+]+,"([^"]+)"\])re");
  std::smatch m;
  if (!std::regex_search(r->body, m, kValue)) return std::nullopt;
  return std::stod(m[1].str());
}

TEST(MetricsListener, ServesTheTextOnItsOwnAddressOnly) {
  if (access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << "promtool missing: install Debian's prometheus package (dev/bootstrap does)";
  }
  MetricsSite s = startWithMetrics();
  ASSERT_EQ(s.site.get("/healthz")->status, 200);

  auto scraped = s.scrape();
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string out;
  EXPECT_EQ(promtoolCheck(scraped->body, &out), 0) << out << "\n" << scraped->body;
  EXPECT_NE(scraped->body.find(R"(site_pg_pool_max_connections{pool="auth"} 10)"),
            std::string::npos)
      << scraped->body;
  EXPECT_NE(scraped->body.find("site_redis_pool_connections{"), std::string::npos);
  EXPECT_NE(scraped->body.find("process_resident_memory_bytes "), std::string::npos);

  // Nothing else on the metrics address, and no metrics on the public one (there the launcher's
  // subtree takes the path).
  EXPECT_EQ(s.scrape("/healthz")->status, 404);
  auto pub = s.site.get("/metrics");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->body.find("site_http"), std::string::npos) << pub->body;
  // Scrapes are not requests of the site.
  auto again = s.scrape();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.find("route=\"GET /metrics\""), std::string::npos);
}

TEST(MetricsListener, TakenAddressStopsTheStart) {
  MetricsSite first = startWithMetrics();
  int port = testsupport::freePort();
  auto env = testsupport::siteEnv(port);
  env["SITE_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(first.metricsPort);
  testsupport::Process second(SITE_BINARY, {}, env);
  auto status = second.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.stderrText().find("address already in use"), std::string::npos)
      << second.stderrText();
}

TEST(MetricsListener, PrometheusScrapesCountersThatMatchTheRequestsSent) {
  if (access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << "prometheus missing: install Debian's prometheus package (dev/bootstrap "
                    "does)";
  }
  MetricsSite s = startWithMetrics();

  // A known mixed load, all of it before Prometheus first looks.
  constexpr int kHealthz = 7, kWrongMethod = 3, kReady = 2;
  for (int i = 0; i < kHealthz; ++i)
    ASSERT_EQ(s.site.get("/healthz")->status, 200);
  // Answered by the router itself: a path known only under another method.
  for (int i = 0; i < kWrongMethod; ++i)
    ASSERT_EQ(s.site.post("/healthz", "")->status, 405);
  for (int i = 0; i < kReady; ++i)
    ASSERT_EQ(s.site.get("/readyz")->status, 200);
  // The sign-in budgets are kept in the test stack's Redis by address and e-mail, shared with
  // every suite that signs in from this machine: an address and e-mail of this run's own keep
  // another suite's attempts from spending them.
  const std::string tag = testsupport::uniqueSuffix();
  const std::string email = "nobody-" + tag + "@example.com";
  const std::vector<std::pair<std::string, std::string>> own = {
      {"Content-Type", "application/json"},
      {"X-Forwarded-For", "2001:db8::" + tag.substr(0, 4) + ":" + tag.substr(4, 4)}};
  auto begin = s.site.post("/auth/webauthn/login/begin", R"({"email":")" + email + R"("})", own);
  ASSERT_TRUE(begin);
  ASSERT_EQ(begin->status, 200) << begin->body;
  auto code =
      s.site.post("/auth/totp/login", R"({"email":")" + email + R"(","code":"000000"})", own);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->status, 401) << code->body;

  std::string dir = tempDir();
  int promPort = testsupport::freePort();
  std::ofstream(dir + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: site\n    static_configs:\n"
      << "      - targets: [\"127.0.0.1:" << s.metricsPort << "\"]\n";
  testsupport::Process prom(
      kPrometheus,
      {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"},
      {});
  ASSERT_TRUE(testsupport::waitForPort(promPort, 20s)) << prom.stderrText();

  // Waits for the first scrape to be queryable.
  std::optional<double> up;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    up = promValue(promPort, R"(up{job="site"})");
    if (up && promValue(promPort, R"(site_http_connections_total{job="site"})")) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(up) << prom.stderrText();
  EXPECT_EQ(*up, 1);

  struct Want {
    const char* query;
    double value;
  };
  const Want wants[] = {
      {R"(site_http_requests_total{route="GET /healthz",code="2xx"})", kHealthz},
      {R"(site_http_requests_total{route="unmatched",code="4xx"})", kWrongMethod},
      {R"(site_http_requests_total{route="GET /readyz",code="2xx"})", kReady},
      {R"(site_http_requests_total{route="POST /auth/webauthn/login/begin",code="2xx"})", 1},
      {R"(site_http_requests_total{route="POST /auth/totp/login",code="4xx"})", 1},
      {R"(sum(site_http_requests_total{job="site"}))", kHealthz + kWrongMethod + kReady + 2},
      {R"(site_http_request_duration_seconds_count{route="GET /healthz"})", kHealthz},
      {R"(site_sign_ins_total{method="totp",outcome="failure"})", 1},
      {R"(sum(site_sign_ins_total{job="site"}))", 1},
      {R"(sum(site_rate_limit_refusals_total{job="site"}))", 0},
      {R"(site_http_connections_open{job="site"})", 0},
      {R"(site_pg_pool_max_connections{pool="auth"})", 10},
  };
  for (const auto& want : wants) {
    auto got = promValue(promPort, want.query);
    ASSERT_TRUE(got) << want.query;
    EXPECT_EQ(*got, want.value) << want.query;
  }
  // Every request came on a connection of its own, plus the fixture's port probe.
  auto conns = promValue(promPort, R"(site_http_connections_total{job="site"})");
  ASSERT_TRUE(conns);
  EXPECT_GE(*conns, kHealthz + kWrongMethod + kReady + 2);
  auto rss = promValue(promPort, R"(process_resident_memory_bytes{job="site"})");
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1 << 20);

  prom.signal(SIGTERM);
  prom.wait(10s);
  std::filesystem::remove_all(dir);
}

}  // namespace
