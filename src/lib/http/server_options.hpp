#pragma once

// The server's settings: its address, time-outs, limits, threads, and where requests run.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/http.hpp"
#include "lib/http/observer.hpp"

namespace lib::http {

class EventLoop;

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
  std::string name = "http";                  // its threads: name-io-N, name-work-N
  unsigned ioThreads = 0;                     // 0: hardware threads
  unsigned workers = 0;                       // handler pool; 0: a default
  // Asked once for each request, on the I/O thread, before anything runs for it: where its
  // handler runs and what runs first. A router's route() (ServeMux::route); the router then
  // serves the request without matching it again. Null: every handler on the worker pool.
  std::function<const RouteOptions&(Request&)> route;
  // Told of every answer and connection (see Observer). Null: nobody is told, at no cost.
  std::shared_ptr<Observer> observer;
  // Called on each I/O thread before its loop runs, for state of that loop's own (its own
  // database connection, say); what it returns is let go on that thread once the loop has
  // ended. Null: nothing.
  std::function<std::shared_ptr<void>(EventLoop&)> loopLocal;
};

}  // namespace lib::http
