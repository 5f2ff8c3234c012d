#pragma once

// One client connection: reads requests, has each handled where its route says, writes the
// answers, under the time-outs of each phase. On its loop's thread only, once opened.

#include <string>

namespace lib::http {

class EventLoop;
struct ServerCore;

class Connection {
 public:
  // Registers a connection for the accepted socket fd with the server and starts it on the
  // server's loop number loopIndex. On the acceptor's loop.
  static void open(ServerCore& core, unsigned loopIndex, int fd, std::string remote);

  virtual EventLoop& loop() = 0;
  // Closes at once, whatever is in flight. On its loop.
  virtual void close() = 0;
  // Closes when waiting between requests, for shutdown. On its loop.
  virtual void closeIfIdle() = 0;

 protected:
  ~Connection() = default;
};

}  // namespace lib::http
