#pragma once

// Redis over hiredis: a small thread-safe pool of connections with AUTH at connect, socket
// time-outs on every call and reconnect on failure. hiredis headers stay in the sources.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.hpp"
#include "lib/errors/errors.hpp"

namespace lib::redis {

inline const Sentinel ErrNil{"redis: nil"};
inline const Sentinel ErrClosed{"redis: client is closed"};

struct Reply {
  enum class Type { Nil, String, Status, Integer, Array, Error };
  Type type = Type::Nil;
  std::string str;  // String, Status, Error
  std::int64_t integer = 0;
  std::vector<Reply> elements;
};

struct Options {
  std::string addr = "127.0.0.1:6379";
  std::string password;
  int db = 0;
  int poolSize = 0;  // 0: 10 per hardware thread
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};  // hiredis applies readTimeout to writes too
};

struct ClientStats {
  int total = 0;
  int idle = 0;
  int inUse = 0;
  int maxConns = 0;
  // Since the client was made: commands that had to wait for a connection and how long they
  // waited in all, and commands that failed without an answer (no connection, a connection lost,
  // a time-out; a cancelled command and an error reply are not counted).
  std::uint64_t waits = 0;
  std::chrono::nanoseconds waited{0};
  std::uint64_t errors = 0;
};

class Client {
 public:
  // Makes the client; connects lazily.
  static std::shared_ptr<Client> create(Options opts);
  ~Client();

  // A command; an error reply from the server is returned as an error with its text
  // ("NOAUTH Authentication required."). The socket time-out is bounded by ctx's deadline
  // ("blpop: context deadline exceeded"); without one the call gets readTimeout plus
  // dialTimeout. Cancellation is seen between steps, not during a blocked read. A failed
  // round trip drops its connection; the next call dials afresh.
  Result<Reply> command(const Context& ctx, const std::vector<std::string_view>& args);
  Status ping(const Context& ctx);
  Status setEx(const Context& ctx, std::string_view key, std::string_view value,
               std::chrono::milliseconds ttl);
  // The value, or ErrNil when the key does not exist.
  Result<std::string> getDel(const Context& ctx, std::string_view key);
  // EVALSHA, falling back to EVAL (which loads the script) on NOSCRIPT.
  Result<Reply> eval(const Context& ctx, std::string_view script,
                     const std::vector<std::string_view>& keys,
                     const std::vector<std::string_view>& args);
  // Frees the idle connections (borrowed ones as they come back); later calls get ErrClosed.
  void close();
  ClientStats stats() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::redis
