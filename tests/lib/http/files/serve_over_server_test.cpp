/*
 * Runs a real server on a loopback port and fetches a 4 MiB file from it, checking status, headers
 * and body bytes against the copy in memory. SetUp() writes the file, binds, reads back the port
 * and then starts the serving thread. TearDown() shuts the server down, joins that thread and only
 * then destroys the server the thread was using.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "files_fixture.hpp"
#include "lib/http/fileserver.hpp"
#include "lib/http/server.hpp"
#include "support/http_client.hpp"

namespace lib::http::testing {
namespace {

using namespace std::chrono_literals;
// Reads each answer up to the close, so that a body longer or shorter than its Content-Length
// shows.
using testsupport::httpRaw;

// The caller passes extra as complete header lines with their own CRLF, since the blank line that
// ends the request follows it directly.
std::string request(const std::string& method, const std::string& extra = "") {
  return method + " /files/data.bin HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + extra +
         "\r\n";
}

class ServeOverServerTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    content_.resize(4 << 20);
    // The fixed seed gives the same bytes on every run, and varied bytes make a shifted or
    // repeated chunk show up as a difference.
    std::mt19937_64 rng(42);
    for (auto& c : content_)
      c = static_cast<char>(rng());
    path_ = put("data.bin", content_);

    ServerOptions opts;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide.
    opts.addr = "127.0.0.1:0";
    opts.ioThreads = 1;
    opts.workers = 2;
    server_ = std::make_unique<Server>(
        opts, [this](ResponseWriter& w, Request& r) { serveFile(w, r, path_); });
    // Binding happens before the thread starts, so the port is known and a failure is reported
    // here.
    auto st = server_->listen();
    ASSERT_TRUE(st) << st.error().text();
    std::string addr = server_->boundAddr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread_ = std::thread([this] { (void)server_->listenAndServe(); });
  }
  void TearDown() override {
    // gtest calls TearDown() even after a failed SetUp(), so the server or the thread may not
    // exist yet.
    if (server_) (void)server_->shutdown(Context().withTimeout(5s));
    if (thread_.joinable()) thread_.join();
    server_.reset();
    FilesTest::TearDown();
  }

  std::string content_;
  std::string path_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ServeOverServerTest, WholeFileRangesAndHead) {
  auto whole = httpRaw(port_, request("GET"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(whole->header("Content-Length"), "4194304");
  EXPECT_EQ(whole->header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(whole->has("Last-Modified"));
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of binary.
  EXPECT_TRUE(whole->body == content_) << "body of " << whole->body.size() << " bytes differs";

  // Both ends of a range are inclusive: 2999999 - 1000000 + 1 gives the 2000000 bytes compared
  // below.
  auto part = httpRaw(port_, request("GET", "Range: bytes=1000000-2999999\r\n"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->header("Content-Range"), "bytes 1000000-2999999/4194304");
  EXPECT_TRUE(part->body == content_.substr(1000000, 2000000));

  auto head = httpRaw(port_, request("HEAD"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "4194304");
  EXPECT_EQ(head->body, "");
}

TEST_F(ServeOverServerTest, MultipartLengthMatchesTheBytesSent) {
  // Asks for 10 bytes, 100001 bytes and the last five, which start at 4194304 - 5 = 4194299.
  auto res = httpRaw(port_, request("GET", "Range: bytes=0-9,4000000-4100000,-5\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->header("Content-Length"), std::to_string(res->body.size()));
  EXPECT_NE(res->body.find(content_.substr(4000000, 100001)), std::string::npos);
  EXPECT_NE(res->body.find("Content-Range: bytes 4194299-4194303/4194304\r\n"), std::string::npos);
}

}  // namespace
}  // namespace lib::http::testing
