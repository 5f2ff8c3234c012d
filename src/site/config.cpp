// Reading the SITE_* variables; a number out of range reads as -1 for New to refuse.
#include "site/config.hpp"

#include <charconv>
#include <cstdlib>

namespace site {
namespace {

std::string getenv(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return v == nullptr || *v == '\0' ? std::string(def) : std::string(v);
}

// A whole number from 0 to max; anything else is -1.
int wholeUpTo(const std::string& text, int max) {
  int n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > max) return -1;
  return n;
}

}  // namespace

Config LoadConfig() {
  return Config{
      .HTTPAddr = getenv("SITE_HTTP_ADDR", "127.0.0.1:8080"),
      .ContentDir = getenv("SITE_CONTENT_DIR", "/var/lib/vontra/content"),
      // Up to a hundred years.
      .recordingsKeepDays = wholeUpTo(getenv("SITE_RECORDINGS_KEEP_DAYS", "90"), 36500),
      .metricsAddr = getenv("SITE_METRICS_ADDR", ""),
      .ioThreads = wholeUpTo(getenv("SITE_IO_THREADS", "0"), kMaxIOThreads),
      .workers = wholeUpTo(getenv("SITE_WORKERS", "0"), kMaxWorkers),
  };
}

}  // namespace site
