// A JSON answer's layout.
#include "lib/http/json_answer.hpp"

namespace lib::http {

// Answers with v as JSON, setting type and status before encoding, so a failed encoding adds no
// body.
void writeJSON(ResponseWriter& w, int status, const lib::json::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  auto text = lib::json::write(v);
  if (!text) return;
  text->push_back('\n');
  w.write(*text);
}

}  // namespace lib::http
