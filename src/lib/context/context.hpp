#pragma once

// Contexts: a deadline, a cancellation and keyed values carried down through the calls a request
// makes. Immutable once made, so any thread may read one; Canceller is thread-safe.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace lib {

using Clock = std::chrono::steady_clock;

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// Identity of a context value. Declare one at namespace scope in the unit that owns the value
// and keep it private there: only code that can name the key can set or read the value.
struct ContextKey {
  std::string_view name;
};

// Cancels the contexts made with Context::withCancel. Thread-safe; cancelling twice is a no-op.
class Canceller {
 public:
  void cancel() const;
  bool cancelled() const;

 private:
  friend class Context;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A request-scoped value chain: deadline, cancellation and keyed values, immutable once made.
// Children see their parent's cancellation and deadline. Copying is cheap.
class Context {
 public:
  Context() = default;  // the background context: no deadline, never cancelled, no values
  static Context background() { return Context(); }

  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }
  Context withCancel(Canceller& out) const;

  template <class T>
  Context withValue(const ContextKey& key, std::shared_ptr<const T> value) const {
    return withErasedValue(key, std::static_pointer_cast<const void>(std::move(value)));
  }

  // The value stored under key by the nearest context that set it, or null.
  template <class T>
  const T* value(const ContextKey& key) const {
    return static_cast<const T*>(erasedValue(key));
  }

  // Cancelled, or past its deadline.
  bool done() const;
  // Why done: ErrCanceled or ErrDeadlineExceeded; meaningless while !done().
  Error err() const;
  // The earliest deadline along the chain.
  std::optional<Clock::time_point> deadline() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context withErasedValue(const ContextKey& key, std::shared_ptr<const void> value) const;
  const void* erasedValue(const ContextKey& key) const;
  bool cancelled() const;

  std::shared_ptr<const Node> node_;
};

}  // namespace lib
