// The metrics text: what the observers were told comes out under the right names, labels and
// values, the histogram adds up, and promtool accepts the whole.

#include "site/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace site {
namespace {

using namespace std::chrono_literals;

// "name{a="1",b="2"}" with the labels in name order, as the key of its value; bucket bounds in
// their shortest form.
std::map<std::string, double> parseSamples(const std::string& text) {
  // Reads the exposition text line by line into a map. Comment lines are skipped, and a key that
  // came twice would keep its last value.
  std::map<std::string, double> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::size_t brace = line.find('{');
    // The value follows the last space. Searching from the front would stop inside a label such as
    // route="GET /a".
    std::size_t space = line.rfind(' ');
    // Without labels, brace is npos, the largest size_t, so the minimum picks the space. With
    // labels the brace comes first.
    std::string name = line.substr(0, std::min(brace, space));
    // The set puts the labels in order, so the expected keys do not depend on the order in which
    // they were written.
    std::set<std::string> labels;
    if (brace != std::string::npos) {
      // The closing brace is searched from the end, since a route such as "POST /b/{id}" has
      // braces of its own.
      std::string inner = line.substr(brace + 1, line.rfind('}') - brace - 1);
      std::size_t p = 0;
      while (p < inner.size()) {
        // Splits at a quote followed by a comma, and keeps the quote. For a="1",b="2" the first q
        // is 4, which gives a="1" and moves p to 6. The last label has no such pair, so q is set
        // to the final quote and p then passes the end.
        std::size_t q = inner.find("\",", p);
        if (q == std::string::npos) q = inner.size() - 1;
        std::string label = inner.substr(p, q + 1 - p);
        // Bounds are numbers, whatever digits the writer chose: "0.001000" is 0.001.
        if (label.starts_with("le=\"") && label != "le=\"+Inf\"") {
          std::ostringstream bound;
          // The number starts after the four characters le=" and stod stops at the closing quote.
          // The stream's default format then drops trailing zeros.
          bound << std::stod(label.substr(4));
          label = "le=\"" + bound.str() + "\"";
        }
        labels.insert(label);
        p = q + 2;
      }
    }
    std::string key = name;
    if (!labels.empty()) {
      key += "{";
      bool first = true;
      for (const auto& l : labels) {
        if (!first) key += ",";
        key += l;
        first = false;
      }
      key += "}";
    }
    // Everything after the last space is the value, so this parser expects samples without a
    // timestamp.
    out[key] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Builds a request and routes it without running a handler, so that the metrics can later tell
// which route it belongs to. A path that matches no route is returned too, for the "unmatched"
// label.
lib::http::Request routed(const lib::http::ServeMux& mux, const char* method, const char* path) {
  lib::http::Request r;
  r.method = method;
  EXPECT_TRUE(r.setTarget(path));
  mux.route(r);
  return r;
}

// Metrics that know two routes and two loops. The tests play the server: they report connections,
// answers and sign-ins by hand, then read the rendered text back through parseSamples.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Metrics::New();
    ASSERT_TRUE(made) << made.error().text();
    metrics_ = *made;
    auto mux = std::make_shared<lib::http::ServeMux>();
    // Requests are only routed and their answers reported directly, so the handlers have nothing
    // to do.
    auto noop = [](lib::http::ResponseWriter&, lib::http::Request&) {};
    ASSERT_TRUE(mux->handle("GET /a", noop));
    ASSERT_TRUE(mux->handle("POST /b/{id}", noop));
    mux_ = mux;
    metrics_->watchRoutes(mux);
    // Two loops, so the tests report under indexes 0 and 1.
    metrics_->attach(2);
  }

  std::string render() {
    auto text = metrics_->render();
    EXPECT_TRUE(text) << text.error().text();
    // After a failure the text is empty, so the caller fails on missing samples and does not
    // dereference an error.
    return text ? *text : "";
  }

  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<const lib::http::ServeMux> mux_;
};

TEST_F(MetricsTest, RequestsCountByRouteAndStatusClassAcrossLoops) {
  auto a = routed(*mux_, "GET", "/a");
  auto head = routed(*mux_, "HEAD", "/a");  // answered by the GET route
  auto b = routed(*mux_, "POST", "/b/7");
  auto missing = routed(*mux_, "GET", "/nowhere");
  lib::http::Request refused;  // never routed: turned away before
  for (int i = 0; i < 3; ++i)
    metrics_->answered(0, a, 200, 800us);
  // Reported on the other loop and under another method, yet it must join the three 200s of GET
  // /a: 3 + 1 = 4 in class 2xx.
  metrics_->answered(1, head, 204, 2ms);
  metrics_->answered(1, a, 404, 2s);
  metrics_->answered(0, b, 503, 30ms);
  metrics_->answered(0, missing, 404, 10us);
  metrics_->answered(1, missing, 405, 10us);
  metrics_->answered(1, refused, 400, 0s);
  metrics_->answered(0, b, 999, 20s);  // beyond every bucket; a status past 5xx counts as 5xx

  auto m = parseSamples(render());
  // Buckets are cumulative. For GET /a the three answers of 800us first appear at 0.001, the 2ms
  // one makes 4 at 0.0025, and the 2s one makes 5 at 2.5. For POST /b/{id} the 30ms answer is
  // within 10, while the 20s one shows only under +Inf. The three unmatched answers are the 404,
  // the 405 and the 400 that was never routed.
  const std::map<std::string, double> want = {
      {R"(site_http_requests_total{code="2xx",route="GET /a"})", 4},
      {R"(site_http_requests_total{code="4xx",route="GET /a"})", 1},
      {R"(site_http_requests_total{code="5xx",route="POST /b/{id}"})", 2},
      {R"(site_http_requests_total{code="4xx",route="unmatched"})", 3},
      {R"(site_http_request_duration_seconds_count{route="GET /a"})", 5},
      {R"(site_http_request_duration_seconds_bucket{le="0.0005",route="GET /a"})", 0},
      {R"(site_http_request_duration_seconds_bucket{le="0.001",route="GET /a"})", 3},
      {R"(site_http_request_duration_seconds_bucket{le="0.0025",route="GET /a"})", 4},
      {R"(site_http_request_duration_seconds_bucket{le="1",route="GET /a"})", 4},
      {R"(site_http_request_duration_seconds_bucket{le="2.5",route="GET /a"})", 5},
      {R"(site_http_request_duration_seconds_bucket{le="+Inf",route="GET /a"})", 5},
      {R"(site_http_request_duration_seconds_bucket{le="10",route="POST /b/{id}"})", 1},
      {R"(site_http_request_duration_seconds_bucket{le="+Inf",route="POST /b/{id}"})", 2},
      {R"(site_http_request_duration_seconds_count{route="unmatched"})", 3},
  };
  for (const auto& [key, value] : want) {
    // Must come before the lookup: operator[] inserts a zero for a missing key, and the bucket
    // expected to be 0 would then pass without being in the text.
    ASSERT_TRUE(m.contains(key)) << key;
    EXPECT_EQ(m[key], value) << key;
  }
  // Three times 0.0008 plus 0.002 plus 2 seconds gives 2.0044. The tolerance allows for rounding
  // when doubles are added and printed.
  EXPECT_NEAR(m[R"(site_http_request_duration_seconds_sum{route="GET /a"})"], 2.0044, 1e-9);
  EXPECT_FALSE(m.contains(R"(site_http_requests_total{code="1xx",route="GET /a"})"))
      << "classes never seen are left out";
  EXPECT_FALSE(m.contains(R"(site_http_request_duration_seconds_count{route="POST /c"})"));
}

TEST_F(MetricsTest, ConnectionsSignInsRefusalsAndTheProcess) {
  // One connection on loop 0 and two on loop 1. After one closes, 2 are open, while the total
  // stays at 3 because it only counts openings.
  for (unsigned loop : {0u, 1u, 1u})
    metrics_->opened(loop);
  metrics_->closed(1);
  metrics_->signIn(auth::SignInMethod::Totp, auth::SignInOutcome::Failure);
  metrics_->signIn(auth::SignInMethod::Totp, auth::SignInOutcome::Failure);
  metrics_->signIn(auth::SignInMethod::Passkey, auth::SignInOutcome::Success);
  metrics_->rateLimited(auth::Limit::LoginBegin);

  auto m = parseSamples(render());
  EXPECT_EQ(m["site_http_connections_open"], 2);
  EXPECT_EQ(m["site_http_connections_total"], 3);
  EXPECT_EQ(m[R"(site_sign_ins_total{method="totp",outcome="failure"})"], 2);
  EXPECT_EQ(m[R"(site_sign_ins_total{method="passkey",outcome="success"})"], 1);
  // Every method, outcome and budget is there from the start, so rates and alerts see a zero.
  ASSERT_TRUE(m.contains(R"(site_sign_ins_total{method="passkey",outcome="rate_limited"})"));
  EXPECT_EQ(m[R"(site_sign_ins_total{method="passkey",outcome="rate_limited"})"], 0);
  EXPECT_EQ(m[R"(site_rate_limit_refusals_total{budget="login_begin"})"], 1);
  for (const char* budget :
       {"register_begin", "login_finish", "login_finish_credential", "totp_finish"}) {
    std::string key = std::string(R"(site_rate_limit_refusals_total{budget=")") + budget + "\"}";
    // A missing budget would read as zero through operator[], so its presence is checked first.
    ASSERT_TRUE(m.contains(key)) << key;
    EXPECT_EQ(m[key], 0) << key;
  }

  // The process, as /proc tells it.
  EXPECT_GT(m["process_resident_memory_bytes"], 1 << 20);
  // Resident pages are part of the address space, so the virtual size cannot be the smaller one.
  EXPECT_GE(m["process_virtual_memory_bytes"], m["process_resident_memory_bytes"]);
  EXPECT_GT(m["process_cpu_seconds_total"], 0);
  // Standard input, output and error account for the three.
  EXPECT_GE(m["process_open_fds"], 3);
  EXPECT_GT(m["process_max_fds"], m["process_open_fds"]);
  double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  // The extra second is needed because now is cut to whole seconds: a start at 100.5 read at 100.9
  // would compare against 100.
  EXPECT_LE(m["process_start_time_seconds"], now + 1);
  EXPECT_GT(m["process_start_time_seconds"], now - 3600) << "this test started recently";
}

TEST_F(MetricsTest, PromtoolAcceptsTheText) {
  if (access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "promtool missing: install Debian's prometheus package (dev/bootstrap does)";
  }
  auto a = routed(*mux_, "GET", "/a");
  metrics_->answered(0, a, 200, 1ms);
  metrics_->opened(0);
  metrics_->signIn(auth::SignInMethod::Passkey, auth::SignInOutcome::Error);
  std::string text = render();
  // The process id keeps test processes running side by side from writing to the same file.
  std::string path = ::testing::TempDir() + "metrics-" + std::to_string(getpid()) + ".txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  // Error output is joined to the pipe so that promtool's complaints appear in the failure
  // message.
  std::string cmd = "/usr/bin/promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  // Reads to the end before pclose, so promtool can write all its output and finish by itself.
  while (std::fgets(buf, sizeof buf, p))
    out += buf;
  // This is a wait status, and it is zero only if the command exited normally with code 0.
  int status = pclose(p);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << out << "\n" << text;
}

}  // namespace
}  // namespace site
