// Wrapping errors and walking their cause chain. Any thread.
#include "lib/errors/errors.hpp"

namespace lib {

Error Error::wrap(std::string_view prefix, Error cause) {
  Error e;
  e.text_.reserve(prefix.size() + 2 + cause.text_.size());
  // Reads the cause's text before the next line moves cause away.
  e.text_.append(prefix).append(": ").append(cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool is(const Error& err, const Sentinel& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Compares addresses, so two sentinels with equal text stay distinct.
    if (e->identity() == &target) return true;
  }
  return false;
}

std::string_view sqlstateOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // The outermost code wins; the view points into err's chain and must not outlive it.
    if (!e->sqlstate().empty()) return e->sqlstate();
  }
  return {};
}

}  // namespace lib
