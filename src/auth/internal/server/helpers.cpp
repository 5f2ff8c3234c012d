#include "auth/internal/server/helpers.hpp"

namespace auth::server {

void writeJSON(lib::http::ResponseWriter& w, int status, const lib::json::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  auto text = lib::json::write(v);
  if (!text) return;
  text->push_back('\n');
  w.write(*text);
}

}  // namespace auth::server
