#pragma once

// Errors as values: Error with its cause chain and SQLSTATE, Sentinel identities that survive
// wrapping, and the Result and Status types every layer returns. Any thread.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

// A fixed outcome that callers tell apart by identity, also through wrapping:
//   inline const lib::Sentinel ErrNotFound{"not found"};
struct Sentinel {
  std::string_view text;
};

// An error value: its full text, the identity it stands for (if any), the cause it wraps and,
// for database errors, the SQLSTATE. Cheap to copy.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const Sentinel& s) : text_(s.text), identity_(&s) {}  // NOLINT: implicit by design

  const std::string& text() const { return text_; }
  const Sentinel* identity() const { return identity_; }
  const Error* cause() const { return cause_.get(); }
  const std::string& sqlstate() const { return sqlstate_; }

  Error& withSqlstate(std::string code) {
    sqlstate_ = std::move(code);
    return *this;
  }

  // "prefix: cause text", keeping the cause reachable.
  static Error wrap(std::string_view prefix, Error cause);

 private:
  std::string text_;
  const Sentinel* identity_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::string sqlstate_;
};

// True when err or anything it wraps is the sentinel.
bool is(const Error& err, const Sentinel& target);

// The first SQLSTATE found along the cause chain, or empty.
std::string_view sqlstateOf(const Error& err);

inline Error wrap(std::string_view prefix, Error cause) {
  return Error::wrap(prefix, std::move(cause));
}

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline std::unexpected<Error> failWrap(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::wrap(prefix, std::move(cause)));
}

}  // namespace lib
