#pragma once

// What one server's connections share: options, handler, loops, worker pool, live connections.
// Any thread: each member is immutable, safe for threads itself, or names the mutex guarding it.

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/http/event_loop.hpp"
#include "lib/http/server_options.hpp"
#include "lib/http/worker_pool.hpp"

namespace lib::http {

class Connection;

// Lets work that finishes after the server has gone (a prepare step's resume) find out, instead
// of posting to a loop that no longer exists.
struct Gate {
  std::mutex mu;
  bool open = true;  // guarded by mu
};

struct ServerCore {
  ServerCore(ServerOptions o, Handler h);
  ~ServerCore();

  const ServerOptions opts;
  const Handler handler;

  // Declared before the loops: connections they still hold unregister as they go.
  std::mutex connsMu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // guarded by connsMu

  std::atomic<bool> draining{false};
  WorkerPool workers;
  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::vector<std::unique_ptr<EventLoop>> loops;  // the first also runs the acceptor
};

}  // namespace lib::http
