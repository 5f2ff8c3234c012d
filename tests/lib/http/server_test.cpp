/*
 * Runs the HTTP server over loopback sockets and checks what a client sees on the wire: status
 * lines, framing, limits, time-outs, order of answers and shutdown. The fixture binds a port
 * first, then serves from a thread of its own, while the test body plays the client by sending raw
 * request bytes and parsing what comes back. Handlers run on the server's threads, so they hand
 * findings to the test through promises, atomics or the answer itself. Stopping joins the serving
 * thread, and only after that may the server be destroyed or its serving result be read. A few
 * tests drive Server or Resume directly, without the fixture.
 */
#include "lib/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>

#include "lib/http/cookie.hpp"
#include "lib/http/http_date.hpp"
#include "lib/http/mux.hpp"
#include "support/http_client.hpp"

namespace lib::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::connectLocal;
using testsupport::HttpConn;
using testsupport::HttpResponse;

// The blank line that ends the head follows extra directly, so extra must be empty or consist of
// whole field lines, each with its own CRLF, such as "X-Multi: a\r\n".
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// Content-Length is taken from body, so the framing matches whatever bytes are passed. Extra field
// lines go after it and need their own CRLF, as in get().
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

class ServerTest : public ::testing::Test {
 protected:
  // Overwrites addr, ioThreads and workers whatever the caller put in opts; the other options pass
  // through. Tests rely on these numbers: four blocked handlers fill the pool, and an observer is
  // told of two loops. The assertion inside only leaves start(), so a failed listen does not by
  // itself end the test body.
  void start(Handler handler, ServerOptions opts = {}) {
    opts.addr = "127.0.0.1:0";
    opts.ioThreads = 2;
    opts.workers = 4;
    server_ = std::make_unique<Server>(opts, std::move(handler));
    // Port 0 lets the kernel pick a free port, which is known only once the socket is bound.
    // Listening here, before the thread starts, means port_ is set by the time start() returns.
    auto st = server_->listen();
    ASSERT_TRUE(st) << st.error().text();
    std::string addr = server_->boundAddr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    serveThread_ = std::thread([this] { serveResult_ = server_->listenAndServe(); });
  }

  HttpConn connect() const { return HttpConn(connectLocal(port_)); }

  // The default context is built anew at each call, so its five seconds count from that call. The
  // thread is joined even when shutdown reports failure, which relies on listenAndServe returning
  // although requests are still running.
  Status stop(Context ctx = Context().withTimeout(5s)) {
    Status st = server_->shutdown(ctx);
    if (serveThread_.joinable()) serveThread_.join();
    return st;
  }

  // A test that already called stop() has left the thread unjoinable, so it is not stopped twice.
  // The join must come before the reset, because the serving thread works through server_, and a
  // std::thread destroyed while joinable ends the process.
  void TearDown() override {
    if (server_ && serveThread_.joinable()) stop();
    server_.reset();
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread serveThread_;
  // Written by the serving thread without a lock, so read it only after stop() has joined that
  // thread.
  Status serveResult_;
};

TEST_F(ServerTest, ServesRequestWithDefaults) {
  std::promise<Request> seen;
  start([&](ResponseWriter& w, Request& r) {
    // Stores a copy, so the request can be examined after the handler has returned. A promise
    // takes one value only, hence the single request in this test.
    seen.set_value(r);
    w.write("hello");
  });
  HttpConn c = connect();
  // The target is split at the question mark into "/p%2Fq/r" and "x=1"; only path is
  // percent-decoded, giving "/p/q/r". The repeated field checks that both values survive, in
  // order, under a lookup in another letter case.
  ASSERT_TRUE(c.send(get("/p%2Fq/r?x=1", "X-Multi: a\r\nX-Multi: b\r\n")));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->header("Content-Length"), "5");
  EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  auto date = parseHTTPDate(res->header("Date"));
  ASSERT_TRUE(date);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *date), 5s);
  // HTTP/1.1 connections persist unless told otherwise, so an answer that keeps the connection
  // open needs no Connection field.
  EXPECT_FALSE(res->has("Connection"));

  Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/p%2Fq/r?x=1");
  EXPECT_EQ(r.rawPath, "/p%2Fq/r");
  EXPECT_EQ(r.path, "/p/q/r");
  EXPECT_EQ(r.rawQuery, "x=1");
  EXPECT_EQ(r.host, "test");
  EXPECT_EQ(r.header.values("x-multi"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(r.remoteAddr.rfind("127.0.0.1:", 0), 0u) << r.remoteAddr;
  auto deadline = r.context().deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline - Clock::now(), 20s);  // the write time-out, 30 s from the header
}

TEST_F(ServerTest, KeepsConnectionAliveAndAnswersPipelinedRequestsInOrder) {
  std::atomic<int> calls{0};
  start([&](ResponseWriter& w, Request& r) {
    ++calls;
    // Holds the first pipelined request long enough for a later one to overtake it, should the
    // server start them side by side and answer as they finish.
    if (r.path == "/slow") std::this_thread::sleep_for(50ms);
    w.write(r.path);
  });
  HttpConn c = connect();
  for (const char* path : {"/one", "/two", "/three"}) {
    ASSERT_TRUE(c.send(get(path)));
    auto res = c.read();
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->body, path);
  }
  ASSERT_TRUE(c.send(get("/slow") + post("/posted", "body") + get("/last")));
  for (const char* path : {"/slow", "/posted", "/last"}) {
    auto res = c.read();
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->body, path);
  }
  // Three requests sent one by one and three sent in a single write, each handled once.
  EXPECT_EQ(calls.load(), 6);
}

TEST_F(ServerTest, HeadAnswersWithoutBody) {
  start([](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write("<p>twelve</p>");
  });
  HttpConn c = connect();
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n" + get("/x")));
  // Needs its own reader: the head announces 13 bytes, the length of "<p>twelve</p>", but none
  // follow, and nothing in the answer itself tells the client so.
  auto head = c.readHeadAnswer();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "13");
  // Had the HEAD answer carried its body, this would not parse as the next response.
  auto full = c.read();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(full->body, "<p>twelve</p>");
}

TEST_F(ServerTest, StatusesWithoutBody) {
  start([](ResponseWriter& w, Request& r) {
    w.writeHeader(r.path == "/204" ? 204 : 304);
    // Neither 204 nor 304 may carry a body, so this text must vanish and not be announced by a
    // Content-Length either.
    w.write("dropped");
  });
  HttpConn c = connect();
  ASSERT_TRUE(c.send(get("/204") + get("/304")));
  for (int want : {204, 304}) {
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, want);
    EXPECT_FALSE(res->has("Content-Length"));
  }
  // Body bytes after the 204 would have spoilt the parse of the 304; bytes after the 304 would
  // still be lying here.
  EXPECT_TRUE(c.buffered().empty());
}

// The handler caps the body at 1 MiB as the global guard does.
void capHandler(ResponseWriter& w, Request& r) {
  // The limit has to be in place before readBody(), which is what fails when it is exceeded. It is
  // inclusive: 1048576 bytes pass, 1048577 do not.
  r.setBodyLimit(1 << 20);
  auto body = r.readBody();
  if (!body) {
    error(w, "request body too large", 413);
    return;
  }
  w.write(std::to_string(body->size()));
}

TEST_F(ServerTest, BodyAtTheCapIsReadableOneMoreByteFails) {
  start(capHandler);
  HttpConn c = connect();
  ASSERT_TRUE(c.send(post("/", std::string(1 << 20, 'a'))));
  auto ok = c.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "1048576");

  // Same connection: the full read left it reusable.
  ASSERT_TRUE(c.send(post("/", std::string((1 << 20) + 1, 'a'))));
  // Refusing leaves part of the request unaccounted for on the stream, so the server announces the
  // close and then closes rather than look for another request there.
  auto over = c.read();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large\n");
  EXPECT_EQ(over->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, OversizedBodiesAreNotBuffered) {
  start(capHandler);
  {
    // Announced as too long and waiting for 100-continue: refused without reading.
    HttpConn c = connect();
    // Announces 3 MiB, three times the cap, and sends none of it. The first answer must be the 413
    // itself: a 100 Continue would invite the client to send a body that is going to be refused.
    ASSERT_TRUE(
        c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3145728\r\n"
               "Expect: 100-continue\r\n\r\n"));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // Chunked, so the length shows only while reading.
    HttpConn c = connect();
    // One chunk of 716800 bytes is below the cap and two, 1433600 bytes, are above it, so the
    // limit has to be counted across chunks and not for each one.
    std::string chunk(700 * 1024, 'b');
    char size[16];
    // Chunk sizes are written in hexadecimal: 716800 becomes "af000" and CRLF, well within the 16
    // bytes.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ASSERT_TRUE(c.send(size + chunk + "\r\n" + size + chunk + "\r\n0\r\n\r\n"));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // The counterpart to the refusal above: two chunks of 3 and 2 bytes are joined and counted as
    // 5, so chunked framing alone is no ground for a 413.
    HttpConn c = connect();
    ASSERT_TRUE(
        c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "5");
  }
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  start([](ResponseWriter& w, Request& r) {
    auto body = r.readBody();
    w.write(body ? *body : "fail");
  });
  HttpConn c = connect();
  ASSERT_TRUE(
      c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  // Read before the body is sent, as a waiting client would do. Without the interim answer the
  // handler would wait for the body and the client for permission to send it.
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.send("hello"));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");

  HttpConn other = connect();
  // An expectation other than 100-continue cannot be met, and the server says so with 417 instead
  // of ignoring the field.
  ASSERT_TRUE(other.send(get("/", "Expect: something-else\r\n")));
  auto refused = other.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 417);
}

TEST_F(ServerTest, MalformedRequestsGetBadRequestAndServerCarriesOn) {
  ServerOptions opts;
  // Small enough that the 2000-byte X-Big field below goes over it and gets 431, while the other
  // heads stay well under.
  opts.maxHeaderBytes = 1024;
  start([](ResponseWriter& w, Request&) { w.write("fine"); }, opts);
  // Each entry is sent on a connection of its own. The last one uses the string literal suffix so
  // that the NUL inside it counts as data; built from a plain C string, the request would end
  // there and never be complete.
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: user@evil\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n"s, 400},
  };
  for (const auto& [raw, status] : cases) {
    // Cut to 40 characters to keep the 2000-byte field out of the failure message.
    SCOPED_TRACE(raw.substr(0, 40));
    HttpConn c = connect();
    ASSERT_TRUE(c.send(raw));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
    // After a request that cannot be parsed there is no telling where the next one would begin, so
    // the connection is not reused.
    EXPECT_EQ(res->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  // A fresh connection is answered as usual, so the refusals cost only the connections they
  // happened on.
  HttpConn c = connect();
  ASSERT_TRUE(c.send(get("/")));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
}

// A body framed by anything but a final chunked coding has no length this server can know: read
// as empty, it would hand its bytes to the parse of the next request.
TEST_F(ServerTest, TransferEncodingNotEndingInChunkedIsRefused) {
  // Counts how often the hidden request reaches the handler as a request of its own, on whichever
  // connection.
  std::atomic<int> smuggled{0};
  start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/smuggled") ++smuggled;
    auto body = r.readBody();
    // Path and body go back together, so an answer shows both which request was parsed and which
    // bytes were taken as its body. A request without a body gives the path and a trailing space.
    w.write(r.path + " " + std::string(body ? *body : "unreadable"));
  });
  const std::string smuggle = get("/smuggled");
  struct Case {
    const char* fields;  // the framing fields, each line ending in CRLF
    bool chunked;        // framed as chunked, else refused
  };
  // What decides is the last coding after repeated fields are joined in order: "chunked" followed
  // by a second field "gzip" ends in gzip and is refused, the reverse is accepted. Letter case and
  // blanks around the comma do not matter. Two refusals go further: chunked named twice, and
  // Content-Length beside Transfer-Encoding, even with chunked last.
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", false},
      {"Transfer-Encoding: chunked, gzip\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
      {"Transfer-Encoding: chunked, chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
      {"Transfer-Encoding: \r\n", false},
      {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", false},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: CHUNKED\r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", true},
      {"Transfer-Encoding: gzip ,\tChunked \r\n", true},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    HttpConn conn = connect();
    std::string head = "POST /upload HTTP/1.1\r\nHost: test\r\n" + std::string(c.fields) + "\r\n";
    if (c.chunked) {
      // A whole chunked body, then the next request on the same connection.
      ASSERT_TRUE(conn.send(head + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n" + get("/next")));
      // The body is "hello" even where gzip is named, so the server undoes only the chunked
      // framing. The trailer X-Sum has to be consumed too, or it would be taken for the start of
      // the next request.
      auto first = conn.read();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->status, 200);
      EXPECT_EQ(first->body, "/upload hello");
      auto next = conn.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "/next ");
      continue;
    }
    // A request hidden where the body would be, as a front proxy framing by chunks might pass it.
    ASSERT_TRUE(conn.send(head + smuggle));
    bool closed = false;
    // Reads up to the close instead of reading one answer, so that a second answer, given to the
    // hidden request, would be caught as well.
    auto answers = testsupport::parseResponses(conn.readUntilClose(5s, &closed));
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].status, 400) << answers[0].body;
    EXPECT_EQ(answers[0].header("Connection"), "close");
    EXPECT_EQ(answers.size(), 1u) << "answered after the refusal: " << answers.back().body;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(smuggled.load(), 0);
}

// Sends raw bytes from a thread, so that a server answering before it has read them all cannot
// block the test, and reads one answer.
std::optional<HttpResponse> sendAndRead(HttpConn& c, const std::string& raw) {
  // Large heads may not fit the socket buffers. If the server refuses early and stops reading, a
  // send on the test's own thread could block before the answer is read.
  std::thread sender([&] { c.send(raw); });
  auto res = c.read();
  // The sender refers to c and raw, so it must be finished before this function returns to their
  // owner.
  sender.join();
  return res;
}

TEST_F(ServerTest, OneFieldOfAnySizeIsReadWhileTheHeadIsWithinItsLimit) {
  // The sizes of the longest field name and value, and whether every value came through whole.
  start([](ResponseWriter& w, Request& r) {
    std::size_t name = 0, value = 0;
    bool whole = true;
    for (const auto& [k, v] : r.header.fields()) {
      name = std::max(name, k.size());
      value = std::max(value, v.size());
      // Host is left out because its value, "test", does not carry the closing exclamation mark
      // that the generated values use as their end mark.
      if (k != "Host") whole = whole && v.ends_with('!');
    }
    w.write(std::to_string(name) + " " + std::to_string(value) + (whole ? " whole" : " cut"));
  });
  // Exactly n bytes, the last an exclamation mark, so a value cut short shows both by its length
  // and by its ending.
  auto value = [](std::size_t n) { return std::string(n - 1, 'v') + "!"; };
  struct Case {
    const char* name;
    std::string field;  // "name: value"
    int status;
    std::string body;
  };
  // Expected bodies are the longest name, the longest value and the verdict. The cookie gives
  // 102402 because "a=" adds two bytes to 102400. With the 100 KiB name the longest value is 4,
  // which is Host's "test" and not "v!". The sizes around 64 KiB look for a separate limit on a
  // single field at that boundary.
  const Case cases[] = {
      {"60 KiB", "X-Big: " + value(60 << 10), 200, "5 61440 whole"},
      {"64 KiB - 1", "X-Big: " + value((64 << 10) - 1), 200, "5 65535 whole"},
      {"64 KiB", "X-Big: " + value(64 << 10), 200, "5 65536 whole"},
      {"64 KiB + 1", "X-Big: " + value((64 << 10) + 1), 200, "5 65537 whole"},
      {"100 KiB cookie", "Cookie: a=" + value(100 << 10), 200, "6 102402 whole"},
      {"100 KiB user agent", "User-Agent: " + value(100 << 10), 200, "10 102400 whole"},
      {"900 KiB", "X-Big: " + value(900 << 10), 200, "5 921600 whole"},
      {"100 KiB name", std::string(100 << 10, 'n') + ": v!", 200, "102400 4 whole"},
      {"1.1 MiB", "X-Big: " + value(1100 << 10), 431, "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn client = connect();
    auto res = sendAndRead(client, get("/", c.field + "\r\n"));
    // Recorded without leaving the test, so the remaining sizes are still tried.
    if (!res) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(res->header("Connection"), "close");
      EXPECT_TRUE(client.closedByPeer());
      continue;
    }
    // The connection carries on with the next request.
    ASSERT_TRUE(client.send(get("/", "X-Small: s!\r\n")));
    auto next = client.read();
    ASSERT_TRUE(next);
    // Seven is the length of "X-Small" and four that of Host's value, so nothing of the large
    // field lingers in the next request.
    EXPECT_EQ(next->body, "7 4 whole");
  }
}

// The limit is on the head as a whole, request line and fields together, however its bytes
// arrive. Beast parses the fields that a read completes and then measures only what is left, so
// a client whose writes each end just past a field line could otherwise send heads of any size.
TEST_F(ServerTest, HeadLimitHoldsHoweverTheHeadArrives) {
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  // Room for far more fields than these heads contain, so only the byte limit can cause a 431.
  opts.maxHeaderFields = 100;
  start([](ResponseWriter& w, Request& r) { w.write(std::to_string(r.header.fields().size())); },
        opts);
  // A head of exactly size bytes with a target of targetLen, and where it may be cut: one byte
  // into each field line after the first.
  auto head = [](std::size_t targetLen, std::size_t size, std::vector<std::size_t>* cuts) {
    std::string out = "GET /" + std::string(targetLen, 't') + " HTTP/1.1\r\nHost: t\r\n";
    // The 2 is the blank line that ends the head. The size must be larger than the start line,
    // Host and that line together, since the subtraction is unsigned.
    std::size_t left = size - out.size() - 2;
    while (left > 0) {
      // Lines of 100 bytes, with the last stretch halved so that no line falls below the 7 bytes
      // that "X-F: " and CRLF take. For a target of 10 and a size of 1024, 987 bytes remain: eight
      // lines of 100, then 93 and 94.
      std::size_t line = left > 200 ? 100 : left > 100 ? left / 2 : left;
      out += "X-F: " + std::string(line - 7, 'v') + "\r\n";
      // One byte further than the line's end, because a parser can tell that a field is complete
      // only from the next byte: a blank there could continue the value.
      cuts->push_back(out.size() + 1);
      left -= line;
    }
    return out + "\r\n";
  };
  struct Case {
    const char* name;
    std::size_t targetLen;
    std::size_t size;
    bool inPieces;
    int status;
  };
  // In the last case the request line takes 616 bytes and the rest 584. Both are under 1024 but
  // their sum is not, so counting them separately would let the head through.
  const Case cases[] = {
      {"at the limit", 10, 1024, false, 200},
      {"at the limit, in pieces", 10, 1024, true, 200},
      {"one byte over", 10, 1025, false, 431},
      {"one byte over, in pieces", 10, 1025, true, 431},
      {"twice the limit, in pieces", 10, 2048, true, 431},
      {"a long target and fields, each under the limit", 600, 1200, false, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> cuts;
    std::string raw = head(c.targetLen, c.size, &cuts);
    ASSERT_EQ(raw.size(), c.size);
    HttpConn conn = connect();
    // Turns off Nagle's algorithm, which could otherwise hold back small writes and join them,
    // undoing the cuts.
    int one = 1;
    ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t sent = 0;
    if (c.inPieces) {
      for (std::size_t cut : cuts) {
        if (cut >= raw.size()) break;
        // The server may refuse and close before the last piece. A failed send is therefore no
        // test failure: the answer read below decides.
        if (!conn.send(std::string_view(raw).substr(sent, cut - sent))) break;
        sent = cut;
        // Each piece its own read.
        std::this_thread::sleep_for(5ms);
      }
    }
    // The remainder after the cuts, or the whole head when it is not sent in pieces, as sent is
    // then still 0. The result is ignored for the same reason as in the loop.
    conn.send(std::string_view(raw).substr(sent));
    auto res = conn.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status != 200) {
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

// Beast sets no limit of its own on a chunk's line or on trailers: without one, the server would
// buffer a line that never ends for as long as the read time-out lets it.
TEST_F(ServerTest, ChunkLinesAndTrailersAreHeldToTheHeadLimit) {
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  start(
      [](ResponseWriter& w, Request& r) {
        // The handler sets no status, so the 400 expected for oversized framing has to come from
        // the server, whatever the handler writes.
        auto body = r.readBody();
        w.write(body ? *body : "unreadable");
      },
      opts);
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One trailer line is 807 bytes and fits the limit of 1024; two make 1614 and do not.
  const std::string trailer = "X-T: " + std::string(800, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The last two bodies stop in the middle. No further bytes will come to settle them, so the
  // refusal has to follow from the amount already received.
  const Case cases[] = {
      {"trailers within the limit", "2\r\nok\r\n0\r\n" + trailer + "\r\n", 200},
      {"trailers over it", "2\r\nok\r\n0\r\n" + trailer + trailer + "\r\n", 400},
      {"an extension over it", "2;x=" + std::string(1100, 'e') + "\r\nok\r\n0\r\n\r\n", 400},
      {"a chunk line that never ends", "2;x=" + std::string(1100, 'e'), 400},
      {"trailers that never end", "2\r\nok\r\n0\r\n" + trailer + trailer, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn = connect();
    ASSERT_TRUE(conn.send(head + c.body));
    auto res = conn.read(3s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) {
      EXPECT_EQ(res->body, "ok");
    } else {
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

// Where the reads of a chunked body end is the client's choice; the body read must not depend
// on it. (Beast 1.74 asserts, in builds with assertions, when the line of a last chunk that is
// also the first arrives alone and the next read brings one byte.)
TEST_F(ServerTest, ChunkedBodyInAnyPiecesIsReadWhole) {
  start([](ResponseWriter& w, Request& r) {
    auto body = r.readBody();
    w.write(body ? *body : "unreadable");
  });
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // of the body
    std::string body;
  };
  // The cuts fall inside a CRLF, inside a trailer's name and between single bytes. A body that is
  // only the last chunk must come out empty and still be a 200, not an error.
  const Case cases[] = {
      {"only the last chunk", {"0\r\n", "\r", "\n"}, ""},
      {"only the last chunk, with trailers", {"0\r\n", "X", "-T: 1\r\n", "\r\n"}, ""},
      {"data, then the last chunk", {"3\r\nabc\r\n", "0\r\n", "\r", "\n"}, "abc"},
      {"a byte at a time",
       {"3", "\r", "\n", "a", "b", "c", "\r", "\n", "0", "\r", "\n", "\r", "\n"},
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn = connect();
    int one = 1;
    ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The head goes out alone, so the parser has finished with it before the first body piece
    // arrives.
    ASSERT_TRUE(conn.send(head));
    for (const auto& piece : c.pieces) {
      // Each piece its own read.
      std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(conn.send(piece));
    }
    auto res = conn.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST_F(ServerTest, TooManyFieldsAreRefusedWith431) {
  ServerOptions opts;
  opts.maxHeaderFields = 20;
  start(
      [](ResponseWriter& w, Request& r) {
        w.write(std::to_string(r.header.fields().size()) + " " + std::string(r.header.get("x-d")));
      },
      opts);
  // Yields n - 1 lines, since Host makes up the count: fields(20) gives X-D from 1 to 19 and a
  // request of exactly 20 fields, the most allowed here.
  auto fields = [](int n) {
    std::string out;
    for (int i = 1; i < n; ++i)  // Host is the first
      out += "X-D: " + std::to_string(i) + "\r\n";
    return out;
  };
  HttpConn atCap = connect();
  ASSERT_TRUE(atCap.send(get("/", fields(20))));
  auto ok = atCap.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Repeated names keep their order; the first is the one get() finds.
  EXPECT_EQ(ok->body, "20 1");

  HttpConn over = connect();
  ASSERT_TRUE(over.send(get("/", fields(21))));
  auto refused = over.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_EQ(refused->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(over.closedByPeer());
}

TEST_F(ServerTest, SlowClientsAreCutOff) {
  ServerOptions opts;
  // Three different values, so that the time to the close tells which limit took effect.
  opts.readHeaderTimeout = 200ms;
  opts.readTimeout = 400ms;
  opts.idleTimeout = 300ms;
  start([](ResponseWriter& w, Request&) { w.write("ok"); }, opts);

  // The clock starts at this call, a little after the server's own, so the lower bounds in the
  // checks sit below the configured times. The upper bounds are loose to allow for a busy machine.
  auto timeToClose = [](HttpConn& c) {
    auto t0 = Clock::now();
    EXPECT_TRUE(c.closedByPeer());
    return Clock::now() - t0;
  };
  HttpConn partial = connect();
  // The blank line is missing, so the head never ends and the 200 ms header limit applies.
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto cut = timeToClose(partial);
  EXPECT_GT(cut, 100ms);
  EXPECT_LT(cut, 2s);

  // Header in time, body too slow: the whole-request limit applies.
  HttpConn slowBody = connect();
  ASSERT_TRUE(slowBody.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  cut = timeToClose(slowBody);
  // Above the 200 ms header limit, which therefore cannot be what closed the connection: it was
  // the 400 ms for the whole request, with 3 of 10 body bytes received.
  EXPECT_GT(cut, 250ms);
  EXPECT_LT(cut, 2s);

  HttpConn idle = connect();
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read());
  cut = timeToClose(idle);
  // The request was answered in full, so only the 300 ms idle limit is left to close the
  // connection.
  EXPECT_GT(cut, 200ms);
  EXPECT_LT(cut, 2s);
}

TEST_F(ServerTest, StreamsFileSegments) {
  char path[] = "/tmp/lib_http_test_XXXXXX";
  // The name is unlinked straight away. The open descriptor keeps the contents reachable, and no
  // file stays behind if the test fails.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // Shares the number, not the ownership of the descriptor: the last copy to go frees an int and
  // closes nothing. The descriptor therefore stays open until the explicit close at the end of the
  // test.
  auto file = std::make_shared<const int>(fd);
  std::string content(6 << 20, '\0');
  // The fixed seed makes each run use the same bytes, and random content makes a segment sent from
  // a wrong offset show up as a difference.
  std::mt19937 rng(42);
  for (auto& ch : content)
    ch = static_cast<char>(rng());
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));

  start([file](ResponseWriter& w, Request& r) {
    if (r.path == "/chunked") w.header().set("Transfer-Encoding", "chunked");
    w.header().set("Content-Type", "application/octet-stream");
    w.write("head|");
    // The offset is not on a page boundary, and offset plus length, 5255225, stays inside the
    // 6291456 bytes of the file.
    w.writeFile(file, 12345, 5 << 20);  // streamed
    w.write("|mid|");
    w.writeFile(file, 100, 1000);  // small: sent with the text around it
    w.write("|tail");
  });
  // Built from the same content in the order of the handler's writes, so text and file segments
  // must neither swap places nor overlap.
  std::string want =
      "head|" + content.substr(12345, 5 << 20) + "|mid|" + content.substr(100, 1000) + "|tail";
  HttpConn c = connect();
  ASSERT_TRUE(c.send(get("/plain") + get("/chunked") + "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto plain = c.read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header("Content-Length"), std::to_string(want.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(plain->body == want);
  auto chunked = c.read();
  ASSERT_TRUE(chunked);
  EXPECT_FALSE(chunked->has("Content-Length"));
  EXPECT_TRUE(chunked->body == want);
  auto head = c.readHeadAnswer();
  ASSERT_TRUE(head);
  // The length of the file segments counts for HEAD as well, although nothing is streamed.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(want.size()));
  ::close(fd);
}

// Bytes from a raw socket until want appears in them (or the time-out passes).
std::string recvUntil(int fd, std::string_view want, std::chrono::milliseconds timeout = 5s) {
  std::string got;
  auto end = Clock::now() + timeout;
  // Searches everything received so far, so the wanted text is found even when it is split over
  // two reads. The result may hold more than the wanted text, or lack it after a time-out or
  // close, and callers have to check.
  while (got.find(want) == std::string::npos && Clock::now() < end) {
    char buf[65536];
    // Does not block, so the deadline is looked at again about every millisecond while nothing
    // arrives.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // Zero means the peer has closed its side and nothing more can come.
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return got;
}

// A flushed part reaches the client while the handler is still at work; the rest and the end
// follow when it returns, and the connection carries on. HTTP/1.0 gets the body up to the close.
TEST_F(ServerTest, FlushedPartsGoOutWhileTheHandlerRuns) {
  std::promise<void> seen;
  // Shared, because the handler runs three times in this test and each run with HTTP/1.1 waits on
  // it. Once the value is set, later waits return at once.
  auto seenFuture = seen.get_future().share();
  start([seenFuture](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    w.write("first|");
    EXPECT_TRUE(w.flush());
    EXPECT_TRUE(w.streaming());
    if (r.versionMinor == 1) {
      // Succeeds only if the client has already received the first part, since the test sets the
      // promise after seeing it. Had flush() merely queued the text until the return, this wait
      // would run out.
      EXPECT_EQ(seenFuture.wait_for(5s), std::future_status::ready);
    }
    w.write("second|");
    EXPECT_TRUE(w.flush());
    w.write("last");
  });
  HttpConn c = connect();
  ASSERT_TRUE(c.send(get("/")));
  // Read from the raw socket because the answer is not complete yet; reading a whole response here
  // would wait for a handler that is itself waiting for the test.
  std::string early = recvUntil(c.fd(), "first|");
  EXPECT_NE(early.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << early;
  EXPECT_EQ(early.find("Content-Length"), std::string::npos) << early;
  EXPECT_EQ(early.find("second"), std::string::npos) << "sent before the handler went on";
  seen.set_value();
  // The early bytes are already taken from the socket, so they are put in front to get the full
  // answer.
  std::string rest = early + recvUntil(c.fd(), "0\r\n\r\n");
  // Each flush makes one chunk and the return sends the rest: 6 bytes for "first|", 7 for
  // "second|", 4 for "last", then the zero chunk that ends the body.
  EXPECT_TRUE(rest.ends_with("6\r\nfirst|\r\n7\r\nsecond|\r\n4\r\nlast\r\n0\r\n\r\n")) << rest;
  ASSERT_TRUE(c.send(get("/again")));
  auto again = c.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "first|second|last");

  HttpConn old = connect();
  ASSERT_TRUE(old.send("GET / HTTP/1.0\r\n\r\n"));
  bool closed = false;
  std::string all = old.readUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos) << all;
  // HTTP/1.0 has no chunked coding, so the parts follow each other bare and the close marks the
  // end.
  EXPECT_TRUE(all.ends_with("\r\n\r\nfirst|second|last")) << all;
}

// A client that stops reading holds the handler at its next flush (memory stays at a part); one
// that leaves ends the stream: flush says so, and an aborted answer closes without its end.
TEST_F(ServerTest, FlushFailsOnceTheClientLeavesAndAbortCutsTheAnswerShort) {
  std::promise<int> flushes;
  start([&flushes](ResponseWriter& w, Request& r) {
    if (r.path == "/abort") {
      w.write("part");
      EXPECT_TRUE(w.flush());
      w.abort();
      w.write("ignored");
      return;
    }
    const std::string chunk(64 * 1024, 'x');
    int n = 0;
    // The bound only keeps the loop finite. The expected way out is a flush that fails, and n then
    // holds the number of flushes that succeeded.
    for (; n < 100000; ++n) {
      w.write(chunk);
      if (!w.flush()) break;
    }
    flushes.set_value(n);
  });
  HttpConn c = connect();
  // A small receive buffer fills quickly, so the server's sends stall soon after the client stops
  // reading.
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.send(get("/")));
  recvUntil(c.fd(), "xxxx");
  std::this_thread::sleep_for(200ms);  // the handler now waits on a full socket
  c.close();
  auto future = flushes.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // A thousand chunks would be 62.5 MiB. Far fewer get through if flush() waits for the client
  // instead of queueing without end.
  EXPECT_LT(future.get(), 1000) << "the handler ran ahead of the client";

  HttpConn a = connect();
  ASSERT_TRUE(a.send(get("/abort")));
  bool closed = false;
  std::string cut = a.readUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  // The flushed chunk is there, but neither the later text nor the zero chunk, so a client can
  // tell that the answer was cut short.
  EXPECT_TRUE(cut.ends_with("4\r\npart\r\n")) << cut;
}

TEST_F(ServerTest, ThrowingHandlerGets500AndServerSurvives) {
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/fine") return w.write("fine");
    if (r.path == "/partial") w.write("half an answer");
    throw std::runtime_error("boom");
  });
  // Capturing has to begin before the first throw, because the log line is checked below.
  testing::internal::CaptureStderr();
  HttpConn c = connect();
  ASSERT_TRUE(c.send(get("/")));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Internal Server Error\n");
  EXPECT_EQ(res->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());

  // Something was written already: no answer rather than a truncated one.
  HttpConn p = connect();
  ASSERT_TRUE(p.send(get("/partial")));
  // The text was never flushed, so the server can still drop it, and the client sees a close
  // without an answer.
  EXPECT_FALSE(p.read());
  std::string log = testing::internal::GetCapturedStderr();
  // Anchored at the start, so this matches the first line logged. The client's port differs from
  // run to run and is matched as digits only.
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      log, testing::internal::RE("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "http: panic serving 127\\.0\\.0\\.1:[0-9]+: boom\n")))
      << log;

  HttpConn after = connect();
  ASSERT_TRUE(after.send(get("/fine")));
  EXPECT_TRUE(after.read());
}

TEST_F(ServerTest, ClientGoingAwayCancelsHandlerContext) {
  std::promise<std::chrono::nanoseconds> waited;
  std::promise<void> started;
  start([&](ResponseWriter& w, Request& r) {
    started.set_value();
    auto t0 = Clock::now();
    // Polls for at most three seconds. If the context were never cancelled, the handler would
    // still return and the one-second check below would fail instead of the test hanging.
    while (!r.context().done() && Clock::now() - t0 < 3s)
      std::this_thread::sleep_for(2ms);
    waited.set_value(Clock::now() - t0);
    w.write("late");
  });
  HttpConn c = connect();
  ASSERT_TRUE(c.send(get("/")));
  // Closing only after the handler has started makes sure that a running request is cancelled, not
  // one still to be read.
  started.get_future().wait();
  c.close();
  auto future = waited.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_LT(future.get(), 1s);
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveAsked) {
  start([](ResponseWriter& w, Request&) { w.write("x"); });
  HttpConn plain = connect();
  ASSERT_TRUE(plain.send("GET / HTTP/1.0\r\n\r\n"));
  auto res = plain.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusLine, "HTTP/1.0 200 OK");
  EXPECT_TRUE(plain.closedByPeer());

  HttpConn keep = connect();
  ASSERT_TRUE(keep.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  res = keep.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("Connection"), "keep-alive");
  // Persistence is decided for each request: the same connection was kept open for HTTP/1.0 on
  // demand and now closes because this HTTP/1.1 request asks for it.
  ASSERT_TRUE(keep.send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  res = keep.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("Connection"), "close");
  EXPECT_TRUE(keep.closedByPeer());
}

// The server asks the router where each request runs.
ServerOptions routedBy(const ServeMux& mux) {
  ServerOptions opts;
  // Holds the mux by reference and returns a reference to the options it finds, so the mux must
  // outlive the server that uses these options.
  opts.route = [&mux](Request& r) -> const RouteOptions& { return mux.route(r); };
  return opts;
}

// A prepare step that finishes 30 ms later on a thread of its own, marking the request.
class SlowStep {
 public:
  ~SlowStep() { join(); }
  // The returned function keeps a pointer to this object, which must therefore stay where it is
  // for as long as requests can reach the route.
  Prepare step() {
    return [this](Request& r, Resume resume) {
      // With two I/O threads, steps may start at the same time, and they share the vector.
      std::lock_guard lk(mu_);
      threads_.emplace_back([&r, resume = std::move(resume)]() mutable {
        std::this_thread::sleep_for(30ms);
        // Written before the resume, because from then on the handler may run on another thread
        // and read the header. The request is held by reference and has to stay alive until that
        // call.
        r.header.set("X-Prepared", "yes");
        std::move(resume)();
      });
      // True promises that resume will be called later, which leaves the request suspended until
      // then. A step returning false lets the handler run right away.
      return true;
    };
  }
  // Waits while holding the lock, which cannot deadlock because the step threads never take it.
  // Clearing the vector allows a second call, as when the destructor follows an explicit join.
  void join() {
    std::lock_guard lk(mu_);
    for (auto& t : threads_)
      t.join();
    threads_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Shows whether a prepare step ran: "/later yes" after SlowStep, and a path with a trailing space
// where the field was never set.
void echo(ResponseWriter& w, Request& r) {
  w.write(r.path + " " + std::string(r.header.get("X-Prepared")));
}

TEST_F(ServerTest, InlineRoutesBypassABusyPool) {
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  SlowStep slow;
  ServeMux mux;
  // The two probed routes ask to run inline, while /block gives no options and so takes up pool
  // workers.
  ASSERT_TRUE(mux.handle("GET /healthz", echo, {.runs = Runs::Inline}));
  ASSERT_TRUE(mux.handle("GET /later", echo, {.runs = Runs::Inline, .prepare = slow.step()}));
  ASSERT_TRUE(mux.handle("GET /block", [&](ResponseWriter& w, Request& r) {
    ++running;
    while (!release)
      std::this_thread::sleep_for(2ms);
    echo(w, r);
  }));
  start(mux.handler(), routedBy(mux));
  // Occupy all four workers.
  std::vector<HttpConn> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(connect());
    ASSERT_TRUE(blocked.back().send(get("/block")));
  }
  // Until all four handlers are running, a worker could be free and a probe might succeed without
  // proving anything.
  while (running < 4)
    std::this_thread::sleep_for(1ms);
  auto probe = [&](const char* path) {
    HttpConn c = connect();
    EXPECT_TRUE(c.send(get(path)));
    return c.read(5s);
  };
  auto healthz = probe("/healthz");
  auto later = probe("/later");
  // Set before the assertions: one that failed would leave the test body with the blocked handlers
  // still looping.
  release = true;
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->body, "/healthz ");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, "/later yes");
  for (auto& c : blocked) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/block ");
  }
}

// A prepare step finishes later on another thread; only then does the handler run, where its
// route says, seeing what the step left in the request. A step that starts nothing lets the
// handler run at once. Pipelined answers keep their order.
TEST_F(ServerTest, PrepareStepResumesTheRequest) {
  SlowStep slow;
  ServeMux mux;
  ASSERT_TRUE(mux.handle("GET /later", echo, {.runs = Runs::Inline, .prepare = slow.step()}));
  ASSERT_TRUE(mux.handle("GET /worker", echo, {.prepare = slow.step()}));
  ASSERT_TRUE(mux.handle("GET /now", echo));
  ASSERT_TRUE(
      mux.handle("GET /nothing", echo, {.prepare = [](Request&, Resume) { return false; }}));
  start(mux.handler(), routedBy(mux));
  HttpConn c = connect();
  // Inline, pool and suspended requests are mixed in one write. The quick "/now" has to wait for
  // the slower "/later" before it.
  ASSERT_TRUE(
      c.send(get("/later") + get("/now") + get("/worker") + get("/nothing") + get("/later")));
  for (const char* want : {"/later yes", "/now ", "/worker yes", "/nothing ", "/later yes"}) {
    auto res = c.read();
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->body, want);
  }
  // The server refers to mux and slow, which are locals of this test and gone before TearDown()
  // runs, so it has to be stopped here.
  stop();
  slow.join();
}

// A resume that comes after the server is gone does nothing.
TEST_F(ServerTest, ResumeAfterTheServerIsGoneIsHarmless) {
  std::promise<Resume> kept;
  // Keeps the call and claims it will come later, so the request stays suspended and the handler
  // does not run.
  const RouteOptions keep{.prepare = [&](Request&, Resume resume) {
    kept.set_value(std::move(resume));
    return true;
  }};
  ServerOptions opts;
  opts.route = [&](Request&) -> const RouteOptions& { return keep; };
  start([](ResponseWriter& w, Request&) { w.write("never"); }, opts);
  auto c = std::make_unique<HttpConn>(connect());
  ASSERT_TRUE(c->send(get("/stuck")));
  auto resume = kept.get_future().get();
  // A suspended request counts as active, so the shutdown cannot finish and gives up after 100 ms.
  EXPECT_FALSE(stop(Context().withTimeout(100ms)));  // the request never finished
  // The order matters: server and client are both gone before the resume is called, so that call
  // has nothing left to act on.
  server_.reset();
  c.reset();
  std::move(resume)();
}

// Resume is spent by its call: a step that called it twice would otherwise run the handler twice.
TEST(ResumeTest, RunsItsStepOnceAndCannotBeCopied) {
  // A copy would give two holders the right to continue the same request, so the type allows only
  // moves.
  static_assert(!std::is_copy_constructible_v<Resume>);
  int runs = 0;
  Resume first([&] { ++runs; });
  Resume held = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moving hands the call over
  ASSERT_TRUE(held);
  std::move(held)();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(held);  // NOLINT(bugprone-use-after-move)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Where assertions are on, the second call must end the process with this message, checked in a
  // child process. With NDEBUG the statement simply runs here, and the count below shows that it
  // did nothing.
  EXPECT_DEBUG_DEATH(std::move(held)(), "resume called twice");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(runs, 1);
}

TEST_F(ServerTest, OptionsAsteriskIsAnsweredByTheServer) {
  std::atomic<int> calls{0};
  start([&](ResponseWriter&, Request&) { ++calls; });
  HttpConn c = connect();
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Length"), "0");
  // The asterisk names the server as a whole and not a path, so the handler is never asked.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, AbsoluteFormTargetSetsHost) {
  std::promise<Request> seen;
  start([&](ResponseWriter& w, Request& r) {
    seen.set_value(r);
    w.write("x");
  });
  HttpConn c = connect();
  // A target in absolute form carries its own authority, which takes precedence over the Host
  // field: "example.com" wins over "other", and the path is what follows it.
  ASSERT_TRUE(c.send("GET http://example.com/p?q=1 HTTP/1.1\r\nHost: other\r\n\r\n"));
  ASSERT_TRUE(c.read());
  Request r = seen.get_future().get();
  EXPECT_EQ(r.host, "example.com");
  EXPECT_EQ(r.path, "/p");
  EXPECT_EQ(r.rawQuery, "q=1");
}

TEST_F(ServerTest, GracefulShutdownFinishesActiveRequests) {
  std::promise<void> started;
  start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.set_value();
      std::this_thread::sleep_for(300ms);
    }
    w.write("done " + r.path);
  });
  // Stays open after its answer, which makes it the idle connection that the shutdown should drop.
  HttpConn idle = connect();
  ASSERT_TRUE(idle.send(get("/quick")));
  ASSERT_TRUE(idle.read());

  HttpConn active = connect();
  ASSERT_TRUE(active.send(get("/slow")));
  started.get_future().wait();
  auto t0 = Clock::now();
  // Shutdown waits for the slow request, so it runs on another thread while this one watches both
  // connections.
  auto shutdown = std::async(std::launch::async, [this] { return stop(); });

  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_LT(Clock::now() - t0, 250ms);  // at once, not after the slow request
  auto res = active.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done /slow");
  EXPECT_EQ(res->header("Connection"), "close");

  Status st = shutdown.get();
  EXPECT_TRUE(st) << st.error().text();
  // The serving call reports an error even after an orderly shutdown, and ErrServerClosed sets
  // that case apart. The result may be read here because stop() has joined the thread.
  ASSERT_FALSE(serveResult_);
  EXPECT_TRUE(is(serveResult_.error(), ErrServerClosed));
  EXPECT_EQ(serveResult_.error().text(), "http: Server closed");
  HttpConn late = connect();
  EXPECT_FALSE(late.valid());
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  std::promise<void> started;
  std::atomic<bool> release{false};
  start([&](ResponseWriter& w, Request& r) {
    started.set_value();
    // The handler ends on release or when its context is cancelled, so it cannot spin forever if
    // the test leaves early.
    while (!release && !r.context().done())
      std::this_thread::sleep_for(5ms);
    w.write("x");
  });
  HttpConn c = connect();
  ASSERT_TRUE(c.send(get("/")));
  started.get_future().wait();
  auto t0 = Clock::now();
  // This also joins the serving thread, so listenAndServe has returned although the request is
  // still running on a worker.
  Status st = stop(Context().withTimeout(100ms));
  EXPECT_LT(Clock::now() - t0, 1s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrDeadlineExceeded));
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  release = true;
  auto res = c.read();  // the request still completes after the failed shutdown
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ServerListen, ReportsAddressInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The socket has to listen and not just be bound: a listening socket keeps the port taken even
  // from a bind that sets SO_REUSEADDR.
  ASSERT_EQ(::listen(fd, 1), 0);
  // Binding to port 0 left the choice to the kernel, and getsockname writes the chosen port back
  // into the structure.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  ServerOptions opts;
  opts.addr = addr;
  Server s(opts, [](ResponseWriter&, Request&) {});
  // Called without listen() first, so it binds by itself. The failure comes back at once, which is
  // why no thread is needed.
  Status st = s.listenAndServe();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + addr + ": bind: address already in use");
  ::close(fd);
}

TEST(ServerListen, WildcardAndShutdownBeforeServing) {
  ServerOptions opts;
  opts.addr = ":0";
  Server s(opts, [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(s.listen());
  std::string bound = s.boundAddr();
  // With no host the server binds the wildcard address, and which form it reports depends on
  // whether it got an IPv6 or an IPv4 socket.
  EXPECT_TRUE(bound.rfind("[::]:", 0) == 0 || bound.rfind("0.0.0.0:", 0) == 0) << bound;
  // The context has no deadline, which is fine as no request is active. The shutdown is
  // remembered: serving afterwards returns at once instead of blocking this thread.
  EXPECT_TRUE(s.shutdown(Context()));
  Status st = s.listenAndServe();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrServerClosed));
}

// ----- the observer -----

// Records what the server reports, and which thread reported each loop index.
class RecordingObserver final : public Observer {
 public:
  struct Answer {
    unsigned loop;
    int route;
    int status;
    std::chrono::steady_clock::duration elapsed;
  };

  // Keeps a reference, so the mux must outlive the observer's last report.
  explicit RecordingObserver(const ServeMux& mux) : mux_(mux) {}

  // Takes no lock and has to come before the first report, since note() checks each loop index
  // against this count.
  void attach(unsigned ioThreads) override { loops = ioThreads; }
  void answered(unsigned loop, const Request& r, int status,
                std::chrono::steady_clock::duration elapsed) override {
    std::lock_guard lk(mu);
    note(loop);
    // The route is looked up while the request is at hand, and only the index is kept, not a
    // reference to the request.
    answers.push_back({loop, mux_.routeIndex(r), status, elapsed});
  }
  void opened(unsigned loop) override {
    std::lock_guard lk(mu);
    note(loop);
    ++opens;
  }
  void closed(unsigned loop) override {
    std::lock_guard lk(mu);
    note(loop);
    ++closes;
  }

  // Guards the vector, the two counters, the flag and the thread map, as reports come from several
  // loops and the test reads the results.
  std::mutex mu;
  unsigned loops = 0;
  std::vector<Answer> answers;
  int opens = 0;
  int closes = 0;
  bool mixedThreads = false;  // some loop index came from two threads

 private:
  // Expects mu to be held. The first thread to report an index becomes its owner: emplace leaves
  // an existing entry alone, so a later report can be compared with it.
  void note(unsigned loop) {
    auto [it, fresh] = threads_.emplace(loop, std::this_thread::get_id());
    if (!fresh && it->second != std::this_thread::get_id()) mixedThreads = true;
    // An index outside the announced range sets the same flag; with two loops only 0 and 1 are
    // valid.
    if (loop >= loops) mixedThreads = true;
  }

  const ServeMux& mux_;
  std::map<unsigned, std::thread::id> threads_;
};

TEST_F(ServerTest, ObserverHearsOfEachAnswerWithItsRouteAndEachConnection) {
  ServeMux mux;
  ASSERT_TRUE(mux.handle("GET /inline", [](ResponseWriter& w, Request&) { w.write("ok"); },
                         {.runs = Runs::Inline}));
  ASSERT_TRUE(mux.handle("GET /slow/{name}", [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(30ms);
    error(w, "broken", 503);
  }));
  auto observer = std::make_shared<RecordingObserver>(mux);
  ServerOptions opts;
  opts.route = [&mux](Request& r) -> const RouteOptions& { return mux.route(r); };
  opts.observer = observer;
  start(mux.handler(), opts);
  EXPECT_EQ(observer->loops, 2u);

  {
    // The block ends the life of both clients, which closes their sockets and lets the server
    // report the two closes awaited below.
    HttpConn a = connect();
    for (const char* path : {"/inline", "/slow/x", "/missing", "/inline/"}) {
      ASSERT_TRUE(a.send(get(path)));
      ASSERT_TRUE(a.read());
    }
    // Refused before any route is looked for.
    HttpConn b = connect();
    ASSERT_TRUE(b.send("GET /inline HTTP/1.1\r\n\r\n"));  // no Host
    auto refused = b.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
  }
  // Both connections are gone once the server has seen their ends.
  auto until = std::chrono::steady_clock::now() + 5s;
  // The lock is released before each pause so that the server can record its reports. After five
  // seconds the loop gives up, and the counts below show what was missing.
  for (;;) {
    {
      std::lock_guard lk(observer->mu);
      if (observer->closes == 2 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(stop());  // before mux goes

  std::lock_guard lk(observer->mu);
  EXPECT_EQ(observer->opens, 2);
  EXPECT_EQ(observer->closes, 2);
  EXPECT_FALSE(observer->mixedThreads) << "each loop index reports from its own thread only";
  // Stops the test when the count is off, because the loop below indexes five entries.
  ASSERT_EQ(observer->answers.size(), 5u);
  struct Want {
    int route;
    int status;
  };
  // Routes by registration order; -1 where the router answered itself (404, and the 404 of a
  // path with a slash too many) or no route was looked for (the 400).
  const Want want[] = {{0, 200}, {1, 503}, {-1, 404}, {-1, 404}, {-1, 400}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(observer->answers[i].route, want[i].route) << i;
    EXPECT_EQ(observer->answers[i].status, want[i].status) << i;
  }
  EXPECT_GE(observer->answers[1].elapsed, 30ms) << "the handler's time is in the latency";
  EXPECT_LT(observer->answers[0].elapsed, 30ms);
  // The patterns come back in the order of registration, so an observer can turn a route index
  // into a name: 0 is the inline route and 1 the slow one.
  EXPECT_EQ(mux.patterns(), (std::vector<std::string>{"GET /inline", "GET /slow/{name}"}));
}

}  // namespace
}  // namespace lib::http
