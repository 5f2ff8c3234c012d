#pragma once

// The server's listening side: the socket bound to the address it is given, and the acceptor
// that takes connections on the first loop and deals them out to the loops in turn.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/errors/errors.hpp"
#include "lib/http/event_loop.hpp"
#include "lib/http/timer_heap.hpp"
#include "lib/os/unique_fd.hpp"

namespace lib::http {

struct ServerCore;

struct ListeningSocket {
  int fd = -1;        // the holder's to close, or to hand to Acceptor::adopt
  std::string bound;  // "127.0.0.1:39321", "[::]:8080"
};

// A socket listening on addr: "host:port" with an IPv4 or IPv6 literal ("[::1]:0") or a name,
// or ":port" for every interface. Errors read as "listen tcp 127.0.0.1:8080: bind: address
// already in use".
Result<ListeningSocket> listenTCP(const std::string& addr);

// On the first loop's thread, or on any one thread while no loop runs.
class Acceptor final : public Watched, public Timed {
 public:
  explicit Acceptor(ServerCore& core) : core_(core) {}
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Takes the listening socket, before start().
  void adopt(ListeningSocket socket);
  void start();
  // Stops accepting and closes the socket.
  void close();

  void onEvents(std::uint32_t) override;
  void onTimer() override;

 private:
  void acceptAll();

  ServerCore& core_;
  os::UniqueFd fd_;      // the listening socket, once adopted
  std::string bound_;    // its address, for the log
  bool paused_ = false;  // backing off after an accept error, until the timer fires
  std::chrono::milliseconds delay_{0};
  std::size_t next_ = 0;  // the loop the next connection goes to, round robin
};

}  // namespace lib::http
