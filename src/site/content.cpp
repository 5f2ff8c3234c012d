#include "site/content.hpp"

namespace site {

// Placeholders until the launcher and module pages land.
void contentHandler::switcher(lib::http::ResponseWriter& w, lib::http::Request&) const {
  lib::http::error(w, "not implemented", 501);
}

void contentHandler::module(lib::http::ResponseWriter& w, lib::http::Request&) const {
  lib::http::error(w, "not implemented", 501);
}

void contentHandler::asset(lib::http::ResponseWriter& w, lib::http::Request&) const {
  lib::http::error(w, "not implemented", 501);
}

}  // namespace site
