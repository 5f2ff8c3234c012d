#include "site/config.hpp"

#include <cstdlib>

namespace site {
namespace {

std::string getenv(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return v == nullptr || *v == '\0' ? std::string(def) : std::string(v);
}

}  // namespace

Config LoadConfig() {
  return Config{
      .HTTPAddr = getenv("SITE_HTTP_ADDR", "127.0.0.1:8080"),
      .ContentDir = getenv("SITE_CONTENT_DIR", "/var/lib/vontra/content"),
      .MetricsAddr = getenv("SITE_METRICS_ADDR", ""),
  };
}

}  // namespace site
