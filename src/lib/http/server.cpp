// The server's life: binding, starting the I/O threads and the worker pool, shutdown. Any
// thread may call its methods.
#include "lib/http/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/connection.hpp"
#include "lib/http/listener.hpp"
#include "lib/http/server_core.hpp"
#include "lib/http/server_log.hpp"

namespace lib::http {

namespace {

constexpr unsigned kDefaultWorkers = 32;

// The acceptor runs on loops.front(), so there must be at least one loop; hardware_concurrency()
// may return 0 when it cannot tell, hence the max. Holding the loops by pointer keeps each at a
// fixed address for the threads that refer to it.
std::vector<std::unique_ptr<EventLoop>> makeLoops(const ServerOptions& opts) {
  unsigned n =
      opts.ioThreads != 0 ? opts.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<EventLoop>> out;
  for (unsigned i = 0; i < n; ++i)
    out.push_back(std::make_unique<EventLoop>());
  return out;
}

}  // namespace

// opts is declared before loops and so is set first: makeLoops reads the member, as o has been
// moved from by then.
ServerCore::ServerCore(ServerOptions o, Handler h)
    : opts(std::move(o)), handler(std::move(h)), loops(makeLoops(opts)) {
  if (opts.observer) opts.observer->attach(static_cast<unsigned>(loops.size()));
}

ServerCore::~ServerCore() = default;

// The base is built before acceptor receives *this and torn down after it, so the loops outlive
// the acceptor.
struct Server::Impl : ServerCore {
  Impl(ServerOptions o, Handler h) : ServerCore(std::move(o), std::move(h)), acceptor(*this) {}

  // Runs fn on the acceptor's loop and waits for it; directly when no I/O thread runs.
  void runOnAcceptor(const std::function<void()>& fn) {
    // Copied under mu, which is released before fn runs. Callers must not hold mu, nor be on the
    // first loop's thread, which would wait for itself.
    bool running;
    {
      std::lock_guard lk(mu);
      running = ioRunning;
    }
    if (!running) {
      fn();
      return;
    }
    std::promise<void> done;
    loops.front()->post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // The strong references keep the connections alive after connsMu is released. An entry whose
  // connection is already being destroyed is skipped here but still counted by connCount().
  std::vector<std::shared_ptr<Connection>> liveConns() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lk(connsMu);
    for (auto& [ptr, weak] : conns) {
      if (auto conn = weak.lock()) out.push_back(std::move(conn));
    }
    return out;
  }

  std::size_t connCount() {
    std::lock_guard lk(connsMu);
    return conns.size();
  }

  // Swapping the threads out under mu and joining without it lets a second call find nothing to
  // join. An I/O thread must not call this, since it would join itself.
  void stopThreads() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu);
      threads.swap(ioThreads);
      ioRunning = false;
    }
    for (auto& loop : loops)
      loop->stop();
    for (auto& t : threads)
      t.join();
    workers.stop();
  }

  Acceptor acceptor;  // on the first loop

  std::mutex mu;
  std::condition_variable cv;          // closed changed
  bool closed = false;                 // guarded by mu
  bool listening = false;              // guarded by mu
  bool serving = false;                // guarded by mu
  bool ioRunning = false;              // guarded by mu
  std::string bound;                   // guarded by mu
  std::vector<std::thread> ioThreads;  // guarded by mu
};

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  Impl& c = *impl_;
  {
    std::lock_guard lk(c.mu);
    c.closed = true;
    c.draining = true;
  }
  {
    std::lock_guard lk(c.gate->mu);
    c.gate->open = false;
  }
  c.cv.notify_all();
  c.runOnAcceptor([&c] { c.acceptor.close(); });
  for (auto& conn : c.liveConns()) {
    conn->loop().post([conn] { conn->close(); });
  }
  // Handlers still running see their contexts cancelled; wait for them, then for I/O.
  c.workers.stop();
  // The loops are stopped last, so they still run while handlers finish; the second workers.stop()
  // inside finds no threads left.
  c.stopThreads();
}

Status Server::listen() {
  Impl& c = *impl_;
  std::lock_guard lk(c.mu);
  if (c.closed) return fail(ErrServerClosed);
  if (c.listening) return {};
  for (auto& loop : c.loops) {
    if (int err = loop->error(); err != 0) {
      return fail("listen tcp " + c.opts.addr + ": epoll: " + errnoText(err));
    }
  }
  auto socket = listenTCP(c.opts.addr);
  if (!socket) return fail(socket.error());
  c.bound = socket->bound;
  c.acceptor.adopt(std::move(*socket));
  c.listening = true;
  return {};
}

Status Server::listenAndServe() {
  Impl& c = *impl_;
  if (auto st = listen(); !st) return st;
  std::unique_lock lk(c.mu);
  // listen() has released mu, so a shutdown may have come in between.
  if (c.closed) return fail(ErrServerClosed);
  if (c.serving) return fail("http: server already serving");
  c.serving = true;
  c.workers.start(c.opts.workers != 0 ? c.opts.workers : kDefaultWorkers, c.opts.name + "-work");
  c.ioRunning = true;
  for (auto& loop : c.loops) {
    std::string name = c.opts.name + "-io-" + std::to_string(c.ioThreads.size());
    c.ioThreads.emplace_back([&loop = *loop, name = std::move(name), &local = c.opts.loopLocal] {
      nameThread(name);
      blockSigpipe();
      std::shared_ptr<void> own = local ? local(loop) : nullptr;
      // A failure of the loop itself is fatal where it happens; what escapes from a connection
      // is logged and the loop carries on with the others.
      for (;;) {
        try {
          loop.run();
          return;
        } catch (const std::exception& e) {
          logLine(std::string("http: I/O thread: ") + e.what());
        }
      }
    });
  }
  c.loops.front()->post([&c] { c.acceptor.start(); });
  // Waiting releases mu, which was held until all the threads existed. This returns once closed is
  // set, perhaps while shutdown() still drains; the threads are joined by stopThreads().
  c.cv.wait(lk, [&] { return c.closed; });
  return fail(ErrServerClosed);
}

Status Server::shutdown(const Context& ctx) {
  Impl& c = *impl_;
  {
    std::lock_guard lk(c.mu);
    c.closed = true;
    c.draining = true;
  }
  c.cv.notify_all();
  c.runOnAcceptor([&c] { c.acceptor.close(); });

  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    // Repeated each round, since a connection that was busy before may be idle now.
    for (auto& conn : c.liveConns()) {
      conn->loop().post([conn] { conn->closeIfIdle(); });
    }
    // Checked before ctx, so a server without connections stops with success even when ctx is
    // already done. On ctx's error the threads go on running for the remaining requests.
    if (c.connCount() == 0) {
      c.stopThreads();
      return {};
    }
    if (ctx.done()) return fail(ctx.err());
    auto wait = Clock::duration(delay);
    // The waits grow 1, 2, 4, 8, 16, 32, then 50 ms, cut to the time left: with 20 ms to the
    // deadline a 50 ms wait becomes 20, and a passed deadline gives 0.
    if (auto d = ctx.deadline())
      wait = std::min(wait, std::max(Clock::duration(0), *d - Clock::now()));
    std::this_thread::sleep_for(wait);
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

std::string Server::boundAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound;
}

}  // namespace lib::http
