#include "site/telemetry.hpp"

namespace site {

// Placeholder until the upload lands.
void telemetryHandler::upload(lib::http::ResponseWriter& w, lib::http::Request&) const {
  lib::http::error(w, "not implemented", 501);
}

}  // namespace site
