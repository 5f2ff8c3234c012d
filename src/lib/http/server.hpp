#pragma once

// The HTTP server. Any thread may call its methods.

#include <memory>
#include <string>

#include "lib/http/http.hpp"
#include "lib/http/server_options.hpp"

namespace lib::http {

inline const Sentinel ErrServerClosed{"http: Server closed"};

// HTTP/1.1 server: I/O threads with an event loop each read requests and write answers; each
// handler runs where its route says, on the worker pool or on the I/O thread. A request's
// context carries the write deadline and is cancelled when the client goes away.
class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds now, so that a listen error shows before serving starts and boundAddr() is known.
  // Optional: listenAndServe binds by itself when this was not called.
  Status listen();
  // Binds and serves until shutdown. Returns ErrServerClosed after shutdown(), or the listen
  // error ("listen tcp 127.0.0.1:8080: bind: address already in use"). Join the thread that
  // runs it before destroying the server.
  Status listenAndServe();
  // Stops accepting, closes idle connections and waits for active requests until ctx is done.
  // Returns ctx's error when requests were still running then; those keep running until they
  // finish or the server is destroyed (which cancels their contexts and waits for handlers).
  Status shutdown(const Context& ctx);
  // The bound address once listening ("127.0.0.1:39321"), for tests that listen on port 0.
  std::string boundAddr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::http
