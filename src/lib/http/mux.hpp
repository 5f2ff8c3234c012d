#pragma once

// The router: patterns with methods and wildcards, matched most specific first, with the
// redirects, 404 and 405 it answers itself. Routes are registered before serving starts; matching
// only reads them, from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http.hpp"

namespace lib::http {

// Method-and-pattern router.
//
// Patterns are "[METHOD ]/path" with "{name}" segments, a final "{name...}" rest wildcard, and
// a trailing "/" that matches the whole subtree ("{$}" anchors the end). The most specific
// pattern wins; a GET pattern also answers HEAD. No pattern for the path: 404 "404 page not
// found". Path matched only under other methods: 405 with Allow. A subtree pattern requested
// without its trailing slash: 301 to the slashed path. Non-canonical paths ("//", "/./",
// "/../") are redirected 301 to their cleaned form. Wildcard values are percent-decoded.
class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Fails on a malformed pattern or one that conflicts with a registered pattern. The options
  // say where the server runs the handler and what it runs first (see route()).
  Status handle(std::string_view pattern, Handler handler, RouteOptions options = {});

  // Matches r once, for the server before anything runs for r: the options of the route r goes
  // to (the defaults when the router answers r itself: a redirect, 404, 405). The match stays
  // with r and sets its path values, so that serve() does not match again.
  const RouteOptions& route(Request& r) const;
  void serve(ResponseWriter& w, Request& r) const;
  // A handler that routes through this mux; the mux must outlive it.
  Handler handler() const;

  // The registered patterns, in the order of registration.
  std::vector<std::string> patterns() const;
  // The place in patterns() of the route this mux matched r to; -1 when it found none (the
  // router answers r itself) or has not seen r. Cheap: for observers counting by route.
  int routeIndex(const Request& r) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "/a//b/../c" -> "/a/c", keeping a trailing slash.
std::string cleanPath(std::string_view p);

}  // namespace lib::http
