// The server process under hostile or heavy traffic: graceful shutdown with requests in
// flight, slow clients, thousands of connections, and malformed requests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "resilience/harness.hpp"

namespace {

using namespace std::chrono_literals;
using resilience::Clock;
using testsupport::connectLocal;
using testsupport::HttpConn;
using testsupport::RunningSite;

// Each test starts its own site process, signs in through the harness and then mostly talks to it
// over raw sockets, which can stop halfway, trickle or carry broken bytes. telemetryRequest builds
// only the head of an upload: Content-Length counts the given body, but the caller sends that body
// itself, in part, late or at once. The process is judged from outside, by its answers and closes,
// its output, and its thread, descriptor and memory counts, with a reading taken at idle as the
// baseline where counts are compared.
std::string telemetryRequest(const RunningSite& site, const std::string& cookie,
                             const std::string& body, const char* connection = "close") {
  return "POST /debug/telemetry HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + site.origin() +
         "\r\nCookie: " + cookie +
         "\r\nContent-Type: application/json\r\nConnection: " + connection +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

// Sets up three kinds of connection before the signal: one idle, four with half a body sent, and
// four accepted but silent until just before it. After SIGTERM the idle one must be closed, the
// eight uploads must be answered as usual, and only then is the exit awaited.
TEST(GracefulShutdown, RequestsInFlightFinishAndTheProcessExitsZero) {
  RunningSite site = testsupport::startSite();
  std::string cookie = resilience::signIn(site, resilience::newUser());
  ASSERT_FALSE(cookie.empty());

  // A keep-alive connection that sits between requests when the signal comes.
  HttpConn idle(connectLocal(site.port));
  // One full exchange first, so that the connection is really waiting between requests rather than
  // being new.
  ASSERT_TRUE(idle.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto first = idle.read(5s);
  ASSERT_TRUE(first && first->status == 200);

  // Slow uploads: header and half the body now, the rest after the signal.
  std::string small =
      "{\"demo\":\"shutdown\",\"hist\":[[1,0.5],[2,0.25],[3,0.125]],"
      "\"events\":[{\"frame\":2,\"kind\":\"x\"}]}";
  std::vector<HttpConn> slow;
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back(connectLocal(site.port));
    ASSERT_TRUE(slow.back().valid());
    // The head announces the whole length, so the server has to keep waiting for the missing half.
    ASSERT_TRUE(slow.back().send(telemetryRequest(site, cookie, small) +
                                 small.substr(0, small.size() / 2)));
  }
  // Large uploads, sent at full speed across the signal. Connected (and accepted) first, so the
  // closing listener cannot refuse them.
  std::string large = "{\"demo\":\"shutdown\",\"schema\":{\"pad\":\"" + std::string(900000, 'p') +
                      "\"},\"hist\":[[1,2]]}";
  std::vector<HttpConn> big;
  for (int i = 0; i < 4; ++i)
    big.emplace_back(connectLocal(site.port));
  // Gives the server time to accept these connections; ones still queued at the listener could be
  // lost when it closes.
  std::this_thread::sleep_for(300ms);
  // Sized before the threads start, so each writes its own element and the vector never moves
  // under them.
  std::vector<std::optional<testsupport::HttpResponse>> bigAnswers(big.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < big.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. A failed send just
    // leaves an empty answer, which the main thread reports after the join, since a fatal
    // assertion here would only end the lambda.
    senders.emplace_back([&, i] {
      if (!big[i].send(telemetryRequest(site, cookie, large) + large)) return;
      bigAnswers[i] = big[i].read(15s);
    });
  }
  // A short head start, so the signal lands around the time the 900 kB bodies are being sent.
  std::this_thread::sleep_for(20ms);
  auto signalled = Clock::now();
  site.proc->signal(SIGTERM);
  // Waits for the log line before probing the listener, because until the signal is handled a new
  // connection is still legitimate.
  EXPECT_TRUE(site.proc->waitForStdout("\"msg\":\"shutting down\"", 3s));

  // The listener goes away at once; the idle connection is closed.
  bool refused = false;
  // Up to 50 probes 20 ms apart, about a second in all. A successful connection is closed again at
  // once so that it does not become one more client to wait for.
  for (int i = 0; i < 50 && !refused; ++i) {
    int fd = connectLocal(site.port);
    refused = fd < 0;
    if (fd >= 0)
      ::close(fd);
    else
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused) << "still accepting after the signal";
  bool idleClosed = false;
  // The text must be empty too: the server may close an idle connection but not send an answer
  // nobody asked for.
  EXPECT_EQ(idle.readUntilClose(3s, &idleClosed), "");
  EXPECT_TRUE(idleClosed) << "the idle keep-alive connection stays open during shutdown";

  // The slow uploads finish well within the read time-out and get their normal answers.
  std::string rest = small.substr(small.size() / 2);
  // The step is a third of the rest plus one, so rounding cannot leave a fourth piece: 45 bytes go
  // out as 16, 16 and 13. With the pauses the uploads run on for about 0.9 s after shutdown has
  // begun.
  for (std::size_t off = 0; off < rest.size(); off += rest.size() / 3 + 1) {
    std::this_thread::sleep_for(300ms);
    for (auto& s : slow)
      EXPECT_TRUE(s.send(rest.substr(off, rest.size() / 3 + 1)));
  }
  for (auto& s : slow) {
    auto r = s.read(8s);
    ASSERT_TRUE(r) << "slow upload got no answer";
    EXPECT_EQ(r->status, 200) << r->body;
    // Three hist entries and one event make the four rows, so the half sent after the signal was
    // stored as well.
    EXPECT_NE(r->body.find("\"rows\":4,\"run_id\":"), std::string::npos) << r->body;
  }
  // Joined before bigAnswers is read, as the threads write to it.
  for (auto& t : senders)
    t.join();
  for (const auto& r : bigAnswers) {
    ASSERT_TRUE(r) << "large upload got no answer";
    EXPECT_EQ(r->status, 200) << r->body;
    // Two rows here: the single hist entry and the schema.
    EXPECT_NE(r->body.find("\"rows\":2,"), std::string::npos) << r->body;
  }

  auto status = site.proc->wait(12s);
  // Measured from the signal, so it includes the slow uploads. The wait allows 12 s and the limit
  // is 10, so a slow exit is reported with its time rather than as a hang.
  double took = resilience::secondsSince(signalled);
  ASSERT_TRUE(status) << "still running 12 s after SIGTERM";
  EXPECT_EQ(*status, 0) << site.proc->stderrText();
  EXPECT_LT(took, 10);
  EXPECT_EQ(site.proc->stderrText().find("fatal"), std::string::npos) << site.proc->stderrText();
  std::printf("[ stats    ] SIGTERM to exit with 8 uploads in flight: %.3f s\n", took);
}

// Opens 40 connections with an unfinished header and 4 with an unfinished body, feeds them all
// once a second, and notes when each is closed. A second thread measures ordinary requests during
// the same time.
TEST(SlowClients, PartialRequestsAreCutWhileOthersAreServed) {
  RunningSite site = testsupport::startSite();
  std::string cookie = resilience::signIn(site, resilience::newUser());
  ASSERT_FALSE(cookie.empty());

  struct Dribbler {
    HttpConn sock;
    bool body = false;  // header complete, body trickling
    // Seconds from the start of the test to the close; below zero while the connection is still
    // open.
    double cutAt = -1;
    std::string got;
  };
  std::vector<Dribbler> slow;
  auto start = Clock::now();
  for (int i = 0; i < 40; ++i) {
    Dribbler d{HttpConn(connectLocal(site.port))};
    ASSERT_TRUE(d.sock.valid());
    // The blank line that ends a header is left out, so the server cannot treat the request as
    // complete.
    d.sock.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    slow.push_back(std::move(d));
  }
  for (int i = 0; i < 4; ++i) {
    Dribbler d{HttpConn(connectLocal(site.port)), true};
    ASSERT_TRUE(d.sock.valid());
    // Announces 1,000 bytes and sends one. At one more per second for at most 14 s the body can
    // never be completed.
    d.sock.send(telemetryRequest(site, cookie, std::string(1000, ' ')) + "{");
    slow.push_back(std::move(d));
  }

  // Normal clients meanwhile, on fresh connections.
  std::atomic<bool> stop{false};
  std::vector<double> latencies;
  std::vector<int> statuses;
  // Only this thread touches latencies and statuses until it is joined, so they need no lock. Its
  // own limit of 15 s lies just past the main loop's 14.
  std::thread normal([&] {
    while (!stop && resilience::secondsSince(start) < 15) {
      auto t = Clock::now();
      // Alternates between the plain health check and a request that needs the session. No answer
      // is recorded as status 0 and fails the check at the end.
      auto r =
          latencies.size() % 2 ? site.get("/whoami", {{"Cookie", cookie}}) : site.get("/healthz");
      latencies.push_back(resilience::secondsSince(t));
      statuses.push_back(r ? r->status : 0);
      std::this_thread::sleep_for(100ms);
    }
  });

  // One more byte every second to each: a per-read idle timer would never fire.
  auto nextDribble = Clock::now() + 1s;
  int open = static_cast<int>(slow.size());
  while (open > 0 && resilience::secondsSince(start) < 14) {
    std::vector<pollfd> fds;
    // A closed client keeps its place with descriptor -1, which poll ignores, so fds[i] and
    // slow[i] stay the same client.
    for (auto& d : slow)
      fds.push_back({d.cutAt < 0 ? d.sock.fd() : -1, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 50);
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // Called only after poll has reported something, so it does not wait. Zero and an error both
      // count as the cut, since the server may end the connection with a reset.
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        slow[i].got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      slow[i].cutAt = resilience::secondsSince(start);
      --open;
    }
    if (Clock::now() >= nextDribble) {
      // Advances from the planned time, not from now, so late rounds do not stretch the interval.
      nextDribble += 1s;
      // A slow body gets a single space, a slow header one whole field of 8 bytes, line end
      // included. MSG_NOSIGNAL turns a write to a connection closed since the poll into an error
      // instead of a SIGPIPE that would end the test.
      for (auto& d : slow) {
        if (d.cutAt < 0)
          ::send(d.sock.fd(), d.body ? " " : "X-S: 1\r\n", d.body ? 1 : 8, MSG_NOSIGNAL);
      }
    }
  }
  stop = true;
  normal.join();

  // The minimums start above and the maximums below any expected time, so the first client
  // replaces them. One that was never cut has -1 and pulls its minimum down, which fails the range
  // check as well.
  double headerMin = 99, headerMax = 0, bodyMin = 99, bodyMax = 0;
  for (const auto& d : slow) {
    EXPECT_GE(d.cutAt, 0) << (d.body ? "a slow body" : "a slow header") << " was never cut";
    EXPECT_EQ(d.got, "") << "a timed-out request gets no answer, only the close";
    double& lo = d.body ? bodyMin : headerMin;
    double& hi = d.body ? bodyMax : headerMax;
    lo = std::min(lo, d.cutAt);
    hi = std::max(hi, d.cutAt);
  }
  // Headers must be cut 4.5 to 6.5 s after the start and bodies 9.5 to 11.5 s. The bytes arriving
  // every second must not extend either time, and a body is allowed longer than a header.
  EXPECT_GE(headerMin, 4.5);
  EXPECT_LE(headerMax, 6.5);
  EXPECT_GE(bodyMin, 9.5);
  EXPECT_LE(bodyMax, 11.5);
  double slowest = 0;
  for (double l : latencies)
    slowest = std::max(slowest, l);
  // With a pause of 100 ms between requests, some ten seconds allow for about a hundred; more than
  // 20 shows that the thread was not stuck for most of the test.
  EXPECT_GT(latencies.size(), 20u);
  EXPECT_LT(slowest, 1.0) << "a normal request waited behind the slow ones";
  for (int s : statuses)
    EXPECT_EQ(s, 200);
  EXPECT_TRUE(resilience::alive(site.proc->pid()));
  std::printf(
      "[ stats    ] slow headers cut at %.2f..%.2f s, slow bodies at %.2f..%.2f s; "
      "%zu normal requests meanwhile, slowest %.3f s\n",
      headerMin, headerMax, bodyMin, bodyMax, latencies.size(), slowest);
}

// Nonblocking clients in one epoll loop: connect, send one request, read its answer.
struct Crowd {
  struct Client {
    int fd = -1;
    bool sent = false;
    bool done = false;
    // The HTTP status, or a negative number when this side failed: -1 for the send, -2 for a close
    // or error before an answer.
    int status = 0;
    std::string in;
  };
  std::vector<Client> clients;
  // Also covers a fatal assertion, which returns from the test with the sockets still open.
  ~Crowd() { closeAll(); }
  void closeAll() {
    for (auto& c : clients) {
      if (c.fd >= 0) ::close(c.fd);
      // Makes a second call harmless: the test closes the crowd itself and the destructor does so
      // again, by when these numbers may belong to other files.
      c.fd = -1;
    }
  }
};

void raiseFdLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit only, as far as the hard one allows, and never lowers it. The limit is
  // then read back, so the check is made on what is really in force.
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::getrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_GE(lim.rlim_cur, want) << "RLIMIT_NOFILE hard limit too low";
}

TEST(ManyConnections, TwoThousandClientsAnsweredWithBoundedThreadsAndFds) {
  constexpr int kClients = 2000;
  // Comes to 4,200, room for one descriptor per client in this process and in the site, with a
  // margin. It has to precede startSite, since a running process keeps the limits it started with.
  raiseFdLimit(kClients * 2 + 200);  // the site inherits it
  RunningSite site = testsupport::startSite();
  std::string cookie = resilience::signIn(site, resilience::newUser());
  ASSERT_FALSE(cookie.empty());
  // Concurrent warm-up, so that the database pools hold their connections before the idle
  // reading.
  std::vector<std::thread> warm;
  for (int i = 0; i < 16; ++i)
    warm.emplace_back([&] { site.get("/whoami", {{"Cookie", cookie}}); });
  for (auto& t : warm)
    t.join();
  std::this_thread::sleep_for(300ms);
  // Every later count is compared with this reading, so anything opened afterwards for other
  // reasons would look like a cost of the crowd.
  auto idle = resilience::procStats(site.proc->pid());

  std::atomic<bool> sampling{true};
  resilience::ProcStats peak;
  // This thread alone writes peak, and the test reads it only after the join. The 90 s limit
  // outlasts the 60 s of the main loop and the 10 s of draining.
  std::thread sampler([&] {
    auto until = Clock::now() + 90s;
    while (sampling && Clock::now() < until) {
      auto s = resilience::procStats(site.proc->pid());
      peak.threads = std::max(peak.threads, s.threads);
      peak.fds = std::max(peak.fds, s.fds);
      peak.rssKb = std::max(peak.rssKb, s.rssKb);
      std::this_thread::sleep_for(20ms);
    }
  });

  // Neither request asks for a close, so under HTTP/1.1 the server should keep each connection
  // open after answering, which is what the held reading counts.
  std::string healthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string whoami = "GET /whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
  Crowd crowd;
  crowd.clients.resize(kClients);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    auto& c = crowd.clients[static_cast<std::size_t>(i)];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(c.fd, 0) << std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(site.port));
    int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A nonblocking connect normally reports EINPROGRESS; the socket becoming writable later marks
    // its end.
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    // Stores the index, from which both the client and its request are found when the event comes
    // back.
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  int finished = 0;
  while (finished < kClients && resilience::secondsSince(start) < 60) {
    epoll_event events[256];
    int n = ::epoll_wait(ep, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      auto& c = crowd.clients[events[k].data.u32];
      if (c.done) continue;
      // Takes the client out of the epoll set but leaves its socket open, so that all connections
      // still exist when held is measured.
      auto finish = [&](int status) {
        c.done = true;
        c.status = status;
        ++finished;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      };
      if (!c.sent && (events[k].events & EPOLLOUT)) {
        // Every fourth client, indexes 0, 4, 8 and so on, asks for the session: 500 of the 2,000
        // need more than the health check.
        const std::string& req = events[k].data.u32 % 4 == 0 ? whoami : healthz;
        // The request is tiny and the socket's buffer is still empty, so a short write is treated
        // as a failure instead of being resumed.
        if (::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(req.size())) {
          finish(-1);
          continue;
        }
        c.sent = true;
        epoll_event ev{};
        // Stops watching for writability. A connected socket is nearly always writable, so the
        // loop would otherwise wake without end while waiting for answers.
        ev.events = EPOLLIN;
        ev.data.u32 = events[k].data.u32;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char buf[4096];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got > 0) c.in.append(buf, static_cast<std::size_t>(got));
        // An answer may arrive in pieces, so everything received so far is parsed again after each
        // read.
        auto answers = testsupport::parseResponses(c.in);
        if (!answers.empty()) {
          finish(answers[0].status);
        } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
          finish(-2);
        }
      }
    }
  }
  double elapsed = resilience::secondsSince(start);
  ::close(ep);
  std::this_thread::sleep_for(200ms);
  // Taken with every client still connected, to compare with the idle count before and the drained
  // count after.
  auto held = resilience::procStats(site.proc->pid());

  std::map<int, int> byStatus;
  for (const auto& c : crowd.clients)
    ++byStatus[c.done ? c.status : 0];
  crowd.closeAll();
  auto closedAt = Clock::now();
  resilience::ProcStats after;
  // Waits up to 10 s for the server to notice the closes, and ends early once its count is within
  // 10 of the idle one.
  do {
    std::this_thread::sleep_for(50ms);
    after = resilience::procStats(site.proc->pid());
  } while (after.fds > idle.fds + 10 && resilience::secondsSince(closedAt) < 10);
  double drain = resilience::secondsSince(closedAt);
  // Cleared before the join, or the sampler would run on to its own limit.
  sampling = false;
  sampler.join();

  std::string summary;
  // Built before the lookup of 200 below, which would add an entry of its own if there were none.
  for (const auto& [st, n] : byStatus)
    summary += " " + std::to_string(st) + ":" + std::to_string(n);
  EXPECT_EQ(byStatus[200], kClients) << "answers by status (0: none in 60 s, -1/-2: send or "
                                        "read failed):"
                                     << summary;
  // With 2,000 clients the site must hold at least 1,990 more descriptors than at idle.
  EXPECT_GE(held.fds, idle.fds + kClients - 10) << "keep-alive connections were dropped early";
  EXPECT_LE(after.fds, idle.fds + 10) << "descriptors not released after the clients left";
  // Four extra threads for 2,000 connections rules out a thread per connection.
  EXPECT_LE(peak.threads, idle.threads + 4) << "threads grow with connections";
  EXPECT_TRUE(resilience::alive(site.proc->pid()));
  auto health = site.get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  std::printf(
      "[ stats    ] %d clients in %.2f s:%s; threads idle %d peak %d; fds idle %d held %d "
      "peak %d after %d (%.2f s); RSS idle %ld kB peak %ld kB after %ld kB\n",
      kClients, elapsed, summary.c_str(), idle.threads, peak.threads, idle.fds, held.fds, peak.fds,
      after.fds, drain, idle.rssKb, peak.rssKb, after.rssKb);
}

// Sends raw bytes (from a thread, so that a server that answers early and stops reading cannot
// block the test) and returns what came back before the close.
std::string exchange(int port, const std::string& raw, bool* closed) {
  HttpConn s(connectLocal(port));
  // Parses as no answer and leaves closed as the caller set it, so a failed connection cannot pass
  // for a refusal.
  if (!s.valid()) return "<no connection>";
  std::thread sender([&] {
    s.send(raw);
    // Ends the sending side, so a server still waiting for more of a cut-off request sees the end
    // of input.
    s.shutdownWrite();
  });
  std::string got = s.readUntilClose(12s, closed);
  // The thread uses s and raw by reference, so it has to end before this function returns.
  sender.join();
  return got;
}

TEST(MalformedRequests, AreRefusedAndNeverHurtTheServer) {
  RunningSite site = testsupport::startSite();
  std::int64_t userID = resilience::newUser();
  std::string cookie = resilience::signIn(site, userID);
  ASSERT_FALSE(cookie.empty());
  auto idle = resilience::procStats(site.proc->pid());

  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string origin = "Origin: " + site.origin() + "\r\n";
  std::string sessionJSON = "{\"user_id\":" + std::to_string(userID) + "}";
  // A valid body followed by blanks, so that only its size can be the reason for refusing it.
  std::string overCap = sessionJSON + std::string((1 << 20) + 100, ' ');
  std::string chunkedOver;
  // Cut into pieces of 65,536 bytes, each headed by its length in hexadecimal: sixteen marked
  // 10000 and a short last one. The zero chunk after the loop ends the body, so the framing is
  // correct and only the total is too large.
  for (std::size_t off = 0; off < overCap.size(); off += 65536) {
    std::string part = overCap.substr(off, 65536);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunkedOver += std::string(size) + "\r\n" + part + "\r\n";
  }
  chunkedOver += "0\r\n\r\n";
  std::string manyHeaders;
  // Adds fields until they pass 3 << 19, or 1,572,864 bytes; each is short, so it is their sum
  // that breaks the limit.
  for (int i = 0; manyHeaders.size() <= (3 << 19); ++i)
    manyHeaders += "X-H" + std::to_string(i) + ": " + std::string(64, 'v') + "\r\n";
  // Within the byte limit, but more fields than the server holds.
  std::string tinyFields;
  // Five bytes each, 10,000 in all, which leaves the number of fields as the only thing wrong.
  for (int i = 0; i < 2000; ++i)
    tinyFields += "a:b\r\n";
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage;
  for (int i = 0; i < 4096; ++i)
    garbage += static_cast<char>(rng() & 0xff);
  garbage += "\r\n\r\n";

  struct Case {
    const char* name;
    std::string raw;
    std::vector<int> statuses;  // any of these; 0 means closed without an answer
  };
  // The POST cases and the unknown method carry the site's own Origin, so a missing one cannot be
  // the reason for the refusal. The two cases with a NUL give their lengths, 24 and 12, because a
  // string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"header over 1 MiB",
       "GET /healthz HTTP/1.1\r\n" + host + "X-Big: " + std::string((1 << 20) + 10, 'a') +
           "\r\n\r\n",
       {431}},
      {"many headers, 1.5 MiB", "GET /healthz HTTP/1.1\r\n" + host + manyHeaders + "\r\n", {431}},
      {"2,000 tiny headers", "GET /healthz HTTP/1.1\r\n" + host + tinyFields + "\r\n", {431}},
      {"target over 1 MiB",
       "GET /" + std::string((1 << 20) + 10, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       {431, 414}},
      {"body over 1 MiB with a length",
       "POST /debug/session HTTP/1.1\r\n" + host + origin +
           "Content-Length: " + std::to_string(overCap.size()) + "\r\n\r\n" + overCap,
       {400}},
      {"body over 1 MiB chunked",
       "POST /debug/session HTTP/1.1\r\n" + host + origin + "Transfer-Encoding: chunked\r\n\r\n" +
           chunkedOver,
       {400}},
      {"garbage bytes", garbage, {400, 0}},
      {"bad method characters", "G(T /healthz HTTP/1.1\r\n" + host + "\r\n", {400}},
      {"unknown method", "BREW /healthz HTTP/1.1\r\n" + host + origin + "\r\n", {405}},
      {"NUL in the target", std::string("GET /heal\0thz HTTP/1.1\r\n", 24) + host + "\r\n", {400}},
      {"NUL in a header",
       "GET /healthz HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 12),
       {400}},
      {"absurd Content-Length",
       "POST /debug/session HTTP/1.1\r\n" + host + origin +
           "Content-Length: 99999999999999999999999999\r\n\r\n{}",
       {400}},
      {"negative Content-Length",
       "POST /debug/session HTTP/1.1\r\n" + host + origin + "Content-Length: -1\r\n\r\n{}",
       {400}},
      {"two Content-Lengths",
       "POST /debug/session HTTP/1.1\r\n" + host + origin +
           "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       {400}},
      {"bad chunk size",
       "POST /debug/session HTTP/1.1\r\n" + host + origin +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       {400}},
      {"HTTP/0.9 request line", "GET /healthz\r\n\r\n", {400, 505, 0}},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {505, 400}},
      {"unknown version", "GET /healthz HTTP/9.9\r\n" + host + "\r\n", {505}},
      {"header line without colon",
       "GET /healthz HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n",
       {400}},
      {"no Host in HTTP/1.1", "GET /healthz HTTP/1.1\r\n\r\n", {400}},
      {"two Hosts", "GET /healthz HTTP/1.1\r\n" + host + host + "\r\n", {400}},
      {"empty lines only", "\r\n\r\n\r\n", {0, 400}},
  };
  for (const auto& c : cases) {
    bool closed = false;
    auto start = Clock::now();
    std::string got = exchange(site.port, c.raw, &closed);
    auto answers = testsupport::parseResponses(got);
    // No parsable answer becomes 0, matching the cases that allow a silent close.
    int status = answers.empty() ? 0 : answers[0].status;
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
        << c.name << ": status " << status << " answer " << got.substr(0, 200);
    EXPECT_TRUE(closed) << c.name << ": connection left open";
    // Shorter than the 12 s exchange is ready to wait, so a refusal that comes only after a long
    // time-out fails here.
    EXPECT_LT(resilience::secondsSince(start), 6) << c.name;
    // Fatal, unlike the checks above, as the remaining cases mean nothing once the process is
    // gone.
    ASSERT_TRUE(resilience::alive(site.proc->pid())) << c.name << " killed the server\n"
                                                     << site.proc->stderrText();
  }

  // A valid request with garbage pipelined behind it: the first is answered, then the
  // connection ends with a refusal or a close.
  bool closed = false;
  std::string got =
      exchange(site.port, "GET /healthz HTTP/1.1\r\n" + host + "\r\n\x01\x02\x03 junk \xff\r\n\r\n",
               &closed);
  auto answers = testsupport::parseResponses(got);
  ASSERT_FALSE(answers.empty()) << got;
  EXPECT_EQ(answers[0].status, 200);
  // A second answer is optional, but if there is one it must be the refusal; the garbage must not
  // be taken for another good request.
  if (answers.size() > 1) {
    EXPECT_EQ(answers[1].status, 400);
  }
  EXPECT_LE(answers.size(), 2u);
  EXPECT_TRUE(closed);

  auto health = site.get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto who = site.get("/whoami", {{"Cookie", cookie}});
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200);
  // Closing connections linger briefly to drain what the client still sends.
  auto after = resilience::procStats(site.proc->pid());
  // Polls for up to 3 s, 60 rounds of 50 ms, until the count is within two of the idle reading.
  for (int i = 0; i < 60 && after.fds > idle.fds + 2; ++i) {
    std::this_thread::sleep_for(50ms);
    after = resilience::procStats(site.proc->pid());
  }
  EXPECT_LE(after.fds, idle.fds + 2) << "descriptors leaked by refused requests";
  EXPECT_EQ(site.proc->stderrText().find("panic"), std::string::npos) << site.proc->stderrText();
  std::printf("[ stats    ] malformed: fds %d -> %d, RSS %ld -> %ld kB\n", idle.fds, after.fds,
              idle.rssKb, after.rssKb);
}

}  // namespace
