/*
 * Lets a test log to an unnamed temporary file and read everything back, as often as it likes. The
 * struct closes the file when it goes, so it must outlive whatever still logs through it.
 */
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "lib/log/log.hpp"

namespace testsupport {

// A Debug-level logger whose lines can be read back.
struct CapturedLog {
  std::FILE* file = std::tmpfile();
  lib::log::LoggerPtr log = std::make_shared<const lib::log::Logger>(lib::log::Level::Debug, file);
  CapturedLog() = default;
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() { std::fclose(file); }
  std::string text() const {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) out.append(buf, n);
    // Returns to the end so that later log lines are appended.
    std::fseek(file, 0, SEEK_END);
    return out;
  }
};

}  // namespace testsupport
