#pragma once

// The launcher and the modules (demos and apps) of the content directory: their pages and asset
// files, each file opened so that it cannot leave its module's directory, and admitted by the
// roles a module's manifest names.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"
#include "site/manifest.hpp"
#include "site/module.hpp"

namespace site {

std::string labelFor(std::string_view name);
std::string categoryFor(std::string_view name);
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
  std::shared_ptr<const ManifestCache> manifests;

  // Directories only (not links to them), sorted by name; listed afresh on every call.
  lib::Result<std::vector<Module>> modules() const;
  // The path of the module named name, from the name alone (nullopt: no name a module can
  // have); moduleDir also confirms that it is one.
  std::optional<std::string> modulePath(std::string_view name) const;
  std::optional<std::string> moduleDir(std::string_view name) const;

  // What module.json of the module at base (named name) says now. Absent only when there is
  // nothing by that name; anything there that is no regular file the module's files may be
  // read from closes the module.
  std::shared_ptr<const ModuleManifest> manifestOf(const std::string& base,
                                                   std::string_view name) const;
  // The same, read once per request: the asset route's prepare step reads it to decide which
  // lookups the request waits for, and the handler takes that reading over.
  // Kept in the request's context, which the reference lives as long as.
  const ModuleManifest& manifestFor(lib::http::Request& r, const std::string& base,
                                    std::string_view name) const;
  // The asset routes' prepare step: the session, and for a module that names roles the member's
  // record too.
  bool prepareAsset(lib::http::Request& r, lib::http::Resume resume) const;
  // Whether the signed-in member may see and open a module with this manifest.
  bool admitted(const lib::http::Request& r, const ModuleManifest& m) const;

  // The signed-in user's name; otherwise the request is sent to /login and nullopt comes back.
  std::optional<std::string> signedInUsername(lib::http::ResponseWriter& w,
                                              lib::http::Request& r) const;

  void switcher(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void module(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  void asset(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

}  // namespace site
