#pragma once

// JSON-lines logger: {"time","level","msg", attributes in call order}, one object per line.

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/errors.hpp"
#include "lib/json/json.hpp"

namespace lib::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  Attr(std::string_view k, json::Value v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  // Durations as hours, minutes and seconds with unit letters ("59m12s"), as
  // lib::time::formatDuration writes them.
  Attr(std::string_view k, std::chrono::nanoseconds d);
  std::string key;
  json::Value value;
};

class Logger {
 public:
  // Writes to out (stdout when null); lines below minLevel are dropped.
  explicit Logger(Level minLevel = Level::Info, std::FILE* out = nullptr);

  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Error, msg, attrs);
  }

 private:
  Level min_;
  std::FILE* out_;
};

using LoggerPtr = std::shared_ptr<const Logger>;

// The process's plain-text default logger on standard error, for diagnostics that do not go
// through the JSON logger: `2026/12/15 12:00:00 ERROR fatal error="..."`.
void stderrLine(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
// One line of text on standard error after the local date and time, `2026/12/15 12:00:00 text`,
// as stderrLine writes its lines and never interleaved with them. Any thread.
void stderrPrint(std::string_view text);

}  // namespace lib::log
