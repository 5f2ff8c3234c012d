#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"

namespace site {

// One installed demo or app: a directory of the content directory. (Named apart from the
// module page handler below.)
struct Module {
  std::string Name;
  std::string Label;
  std::string Category;  // "app" or "demo"
};

std::string labelFor(std::string_view name);
std::string categoryFor(std::string_view name);
// The launcher's and module pages' Content-Security-Policy.
std::string csp(std::string_view nonce);
// A file path with "." and empty segments removed and ".." resolved lexically; a rooted path
// never climbs above "/". "" cleans to ".".
std::string cleanFilePath(std::string_view p);
// base joined with rel, cleaned; nullopt when the result would leave base (or rel holds a NUL).
std::optional<std::string> safeJoin(std::string_view base, std::string_view rel);

// Launcher, module pages and module assets, shared by all requests.
struct contentHandler {
  std::string dir;
  auth::Auth authn;
  lib::log::LoggerPtr log;

  // Directories only (not links to them), sorted by name; listed afresh on every call.
  lib::Result<std::vector<Module>> modules() const;
  // The path of the module named name, from the name alone (nullopt: no name a module can
  // have); moduleDir also confirms that it is one.
  std::optional<std::string> modulePath(std::string_view name) const;
  std::optional<std::string> moduleDir(std::string_view name) const;

  // The signed-in user's name; otherwise the request is sent to /login and nullopt comes back.
  std::optional<std::string> signedInUsername(lib::http::ResponseWriter& w,
                                              lib::http::Request& r) const;

  void switcher(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void module(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void asset(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

}  // namespace site
