#pragma once

// A JSON answer: the one way the auth side's and the console's handlers write one. Any thread.

#include "lib/http/http.hpp"
#include "lib/json/json.hpp"

namespace lib::http {

// Content-Type application/json, the status, then compact HTML-safe JSON and "\n". An encoding
// failure is ignored: the status is already out.
void writeJSON(ResponseWriter& w, int status, const lib::json::Value& v);

}  // namespace lib::http
