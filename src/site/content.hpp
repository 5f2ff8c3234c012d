#pragma once

#include <string>

#include "auth/auth.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace site {

// Launcher, module pages and module assets, shared by all requests.
struct contentHandler {
  std::string dir;
  auth::Auth authn;
  lib::log::LoggerPtr log;

  void switcher(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void module(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void asset(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

}  // namespace site
