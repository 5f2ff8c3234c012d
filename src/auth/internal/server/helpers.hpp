#pragma once

#include "lib/http/http.hpp"
#include "lib/json/json.hpp"

namespace auth::server {

// Content-Type application/json, the status, then compact HTML-safe JSON and "\n". An encoding
// failure is ignored: the status is already out.
void writeJSON(lib::http::ResponseWriter& w, int status, const lib::json::Value& v);

}  // namespace auth::server
