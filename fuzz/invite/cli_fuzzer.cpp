// The invite tool's inputs: a duration (-ttl), the command line, and the environment file. The
// input is all three at once: up to the first NUL byte, the duration; the NUL-separated pieces,
// the arguments; the whole input, the file's contents. What parses as a duration prints and parses
// back to the same value; the file only ever adds variables that were unset or empty, with keys
// and values taken from its own text.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "auth/cmd/invite/cli.hpp"
#include "lib/time/duration.hpp"

extern char** environ;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::size_t eq = entry.find('=');
    out.emplace(entry.substr(0, eq),
                eq == std::string_view::npos ? std::string() : std::string(entry.substr(eq + 1)));
  }
  return out;
}

// One file for the whole run, in memory where the machine has /dev/shm; rewritten per input.
const std::string& envFile() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && *dir != '\0'    ? dir
                                   : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                     : "/tmp") +
                       "/invite-env-fuzz-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    check(fd >= 0);
    ::close(fd);
    static std::string cleanupPath = tmpl;
    std::atexit([] { ::unlink(cleanupPath.c_str()); });
    return tmpl;
  }();
  return path;
}

void writeFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  check(fd >= 0);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    check(n > 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string_view duration = input.substr(0, input.find('\0'));
  if (auto d = lib::time::parseDuration(duration)) {
    std::string text = lib::time::formatDuration(*d);
    auto back = lib::time::parseDuration(text);
    check(back && *back == *d);
  }

  std::vector<std::string> args;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  auto parsed = invitecmd::parseArgs(args);
  if (parsed.outcome == invitecmd::Parsed::Outcome::UsageError) check(!parsed.error.empty());

  auto before = environment();
  writeFile(envFile(), input);
  check(invitecmd::loadEnvFile(envFile()).has_value());
  auto after = environment();
  for (const auto& [key, value] : before) {
    auto it = after.find(key);
    check(it != after.end());
    if (!value.empty()) check(it->second == value);
  }
  for (const auto& [key, value] : after) {
    auto old = before.find(key);
    if (old != before.end() && old->second == value) continue;
    check(!key.empty() && input.find(key) != std::string_view::npos);
    check(input.find(value) != std::string_view::npos);
    // Back to how it was, so the next input starts from the same environment.
    if (old == before.end()) {
      ::unsetenv(key.c_str());
    } else {
      ::setenv(key.c_str(), old->second.c_str(), 1);
    }
  }
  return 0;
}
