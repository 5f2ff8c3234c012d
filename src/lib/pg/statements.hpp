#pragma once

// The statements prepared on one connection: the name each SQL text runs under there, handed out
// on the text's first use, and whether the server has confirmed the prepare yet. The pipeline
// core (pipeline.hpp) and single statements (call.hpp) share it. Used by the thread that holds
// the connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lib::pg::detail {

// Statements beyond this many distinct texts per connection run unprepared.
inline constexpr std::size_t kMaxPrepared = 256;

class StatementCache {
 public:
  // How a text runs next on this connection.
  struct Plan {
    std::string name;      // empty: unprepared, by its text (the cache is full)
    bool prepare = false;  // the text's first use: prepare it under name first
    bool cached = false;   // prepared by an exchange already answered, so an error that says the
                           // statement is gone or changed means the server dropped it
  };

  // A text not seen before gets a name at once, so that statements sent before its prepare is
  // answered use it too; settle says how the prepare went.
  Plan plan(std::string_view sql);
  // The answer to the prepare of name: kept when made, forgotten when not (the statements that
  // used it fail with it, and the next use prepares afresh).
  void settle(std::string_view name, bool made);
  // A statement the server no longer has, or whose result type a schema change altered: the
  // next use of its text prepares it afresh under a new name.
  void forget(std::string_view name);

 private:
  struct Entry {
    std::string name;
    bool made = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // By text, looked up without copying it. settle and forget go by name: they run once per text
  // or on a failure, and a name stays unique while a text may be prepared afresh meanwhile.
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> byText_;
  std::uint64_t named_ = 0;  // names handed out
};

// The errors by which the server says a prepared statement is gone (26000) or that its result
// type changed under it (0A000): preparing it afresh cures both.
bool isStaleStatement(std::string_view sqlstate);

}  // namespace lib::pg::detail
