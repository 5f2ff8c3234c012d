#pragma once

// What a server tells an observer about its work, for metrics: one call per answered request
// and per connection opened or closed. Called on the I/O thread of the connection concerned:
// an observer must be quick and never block; it may rely on each loop index being reported by
// one thread only.

#include <chrono>

#include "lib/http/http.hpp"

namespace lib::http {

class Observer {
 public:
  virtual ~Observer() = default;

  // Once, when the server is made: loop indexes run from 0 to ioThreads - 1.
  virtual void attach(unsigned ioThreads) = 0;
  // An answer is laid out and about to be written: r as routed (its route, if any, is known to
  // the router that matched it; a request refused before routing has none), the status sent,
  // and the time from the end of its head to now. Not told of requests a connection drops
  // unanswered.
  virtual void answered(unsigned loop, const Request& r, int status,
                        std::chrono::steady_clock::duration elapsed) = 0;
  virtual void opened(unsigned loop) = 0;
  virtual void closed(unsigned loop) = 0;
};

}  // namespace lib::http
