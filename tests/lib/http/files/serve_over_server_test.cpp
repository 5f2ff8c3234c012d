#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "files_fixture.hpp"
#include "lib/http/fileserver.hpp"
#include "lib/http/server.hpp"

namespace lib::http::testing {
namespace {

using namespace std::chrono_literals;

struct Raw {
  std::string head;  // status line and header fields
  std::string body;
};

// One request on a fresh connection that asks to be closed; everything up to EOF is the answer.
std::optional<Raw> fetch(const std::string& addr, const std::string& request) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string all;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  char buf[65536];
  while (ok) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (!ok || end == std::string::npos) return std::nullopt;
  return Raw{all.substr(0, end + 2), all.substr(end + 4)};
}

std::string request(const std::string& method, const std::string& extra = "") {
  return method + " /files/data.bin HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + extra +
         "\r\n";
}

class ServeOverServerTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    content_.resize(4 << 20);
    std::mt19937_64 rng(42);
    for (auto& c : content_)
      c = static_cast<char>(rng());
    path_ = put("data.bin", content_);

    ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.ioThreads = 1;
    opts.workers = 2;
    server_ = std::make_unique<Server>(
        opts, [this](ResponseWriter& w, Request& r) { serveFile(w, r, path_); });
    auto st = server_->listen();
    ASSERT_TRUE(st) << st.error().text();
    addr_ = server_->boundAddr();
    thread_ = std::thread([this] { (void)server_->listenAndServe(); });
  }
  void TearDown() override {
    if (server_) (void)server_->shutdown(Context().withTimeout(5s));
    if (thread_.joinable()) thread_.join();
    server_.reset();
    FilesTest::TearDown();
  }

  std::string content_;
  std::string path_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread thread_;
};

TEST_F(ServeOverServerTest, WholeFileRangesAndHead) {
  auto whole = fetch(addr_, request("GET"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(whole->head.find("\r\nContent-Length: 4194304\r\n"), std::string::npos) << whole->head;
  EXPECT_NE(whole->head.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos);
  EXPECT_NE(whole->head.find("\r\nLast-Modified: "), std::string::npos);
  EXPECT_TRUE(whole->body == content_) << "body of " << whole->body.size() << " bytes differs";

  auto part = fetch(addr_, request("GET", "Range: bytes=1000000-2999999\r\n"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->head.substr(0, 12), "HTTP/1.1 206");
  EXPECT_NE(part->head.find("\r\nContent-Range: bytes 1000000-2999999/4194304\r\n"),
            std::string::npos)
      << part->head;
  EXPECT_TRUE(part->body == content_.substr(1000000, 2000000));

  auto head = fetch(addr_, request("HEAD"));
  ASSERT_TRUE(head);
  EXPECT_NE(head->head.find("\r\nContent-Length: 4194304\r\n"), std::string::npos) << head->head;
  EXPECT_EQ(head->body, "");
}

TEST_F(ServeOverServerTest, MultipartLengthMatchesTheBytesSent) {
  auto res = fetch(addr_, request("GET", "Range: bytes=0-9,4000000-4100000,-5\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.substr(0, 12), "HTTP/1.1 206");
  auto at = res->head.find("\r\nContent-Length: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(std::stoul(res->head.substr(at + 18)), res->body.size());
  EXPECT_NE(res->body.find(content_.substr(4000000, 100001)), std::string::npos);
  EXPECT_NE(res->body.find("Content-Range: bytes 4194299-4194303/4194304\r\n"), std::string::npos);
}

}  // namespace
}  // namespace lib::http::testing
