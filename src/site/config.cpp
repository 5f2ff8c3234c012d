#include "site/config.hpp"

#include <charconv>
#include <cstdlib>

namespace site {
namespace {

std::string getenv(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return v == nullptr || *v == '\0' ? std::string(def) : std::string(v);
}

// Up to a hundred years; anything else is -1.
int keepDays(const std::string& text) {
  int days = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 0 || days > 36500) return -1;
  return days;
}

}  // namespace

Config LoadConfig() {
  return Config{
      .HTTPAddr = getenv("SITE_HTTP_ADDR", "127.0.0.1:8080"),
      .ContentDir = getenv("SITE_CONTENT_DIR", "/var/lib/vontra/content"),
      .RecordingsKeepDays = keepDays(getenv("SITE_RECORDINGS_KEEP_DAYS", "90")),
      .MetricsAddr = getenv("SITE_METRICS_ADDR", ""),
  };
}

}  // namespace site
