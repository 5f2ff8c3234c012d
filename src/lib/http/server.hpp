#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/http.hpp"

namespace lib::http {

struct ServerOptions {
  std::string addr = "127.0.0.1:8080";  // "host:port"; "[::1]:0" and ":0" (all interfaces) too
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{10000};   // whole request, header and body
  std::chrono::milliseconds writeTimeout{30000};  // from the end of the header read
  std::chrono::milliseconds idleTimeout{120000};  // keep-alive wait for the next request
  std::size_t maxHeaderBytes = 1 << 20;
  // More fields than this are refused like a head over maxHeaderBytes (431): a head of tiny
  // fields costs far more held as fields than as bytes.
  std::size_t maxHeaderFields = 1000;
  std::size_t maxBodyBuffer = (1 << 20) + 1;  // bytes kept; longer bodies fail readBody
  unsigned ioThreads = 0;                     // 0: hardware threads
  unsigned workers = 0;                       // handler pool; 0: a default
  // Asked once for each request, on the I/O thread, before anything runs for it: where its
  // handler runs and what runs first. A router's route() (ServeMux::route); the router then
  // serves the request without matching it again. Null: every handler on the worker pool.
  std::function<const RouteOptions&(Request&)> route;
};

inline const Sentinel ErrServerClosed{"http: Server closed"};

// HTTP/1.1 server. Each request's handler runs where its route says, on the worker pool or on
// the I/O thread; its context is cancelled when the client goes away and carries the write
// deadline.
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
