// Request targets against the site's routing table: the router must answer one of the statuses
// it can give, and its redirects must lead somewhere that does not redirect back forever. The
// first byte picks the method. (Path values may hold any decoded byte, NUL included: the file
// side refuses what no file name can hold.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/http.hpp"
#include "lib/http/mux.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kPatterns[] = {
    "GET /",
    "GET /demos/{module}/",
    "GET /demos/{module}/assets/{path...}",
    "GET /apps/{module}/",
    "GET /apps/{module}/assets/{path...}",
    "GET /healthz",
    "GET /favicon.ico",
    "GET /whoami",
    "GET /register",
    "GET /login",
    "POST /auth/logout",
    "POST /auth/logout-all",
    "POST /api/invite",
    "POST /auth/webauthn/register/begin",
    "POST /auth/webauthn/register/finish",
    "POST /auth/webauthn/login/begin",
    "POST /auth/webauthn/login/finish",
    "POST /auth/totp/setup/begin",
    "POST /auth/totp/setup/finish",
    "POST /auth/totp/login",
    "POST /debug/session",
    "POST /debug/telemetry",
};

constexpr const char* kMethods[] = {"GET",    "HEAD",    "POST",    "PUT",
                                    "DELETE", "OPTIONS", "CONNECT", "get"};

const lib::http::ServeMux& mux() {
  static const lib::http::ServeMux* m = [] {
    auto* built = new lib::http::ServeMux;
    for (const char* pattern : kPatterns) {
      auto st = built->handle(
          pattern, [](lib::http::ResponseWriter& w, lib::http::Request&) { w.writeHeader(200); });
      check(st.has_value());
    }
    return built;
  }();
  return *m;
}

// The status the mux gives, and the Location of a redirect.
int serve(std::string_view method, std::string_view target, std::string* location) {
  lib::http::Request r;
  r.method = method;
  if (!r.setTarget(target)) return 0;
  lib::http::ResponseWriter w;
  mux().serve(w, r);
  int status = w.status();
  check(status == 200 || status == 301 || status == 404 || status == 405 || status == 400);
  if (status == 405) check(!w.header().get("Allow").empty());
  if (status == 301) {
    *location = std::string(w.header().get("Location"));
    check(!location->empty());
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string path = lib::http::cleanPath(target);
  check(path.starts_with('/'));
  check(lib::http::cleanPath(path) == path);
  for (std::string_view bad : {"//", "/./", "/../"})
    check(path.find(bad) == std::string::npos);
  check(!path.ends_with("/.") && !path.ends_with("/.."));

  std::string location;
  if (serve(method, target, &location) != 301 || method == "CONNECT") return 0;
  // A redirect names a cleaned or slashed path of this site: following it settles at once.
  std::string next;
  int status = serve(method, location, &next);
  check(status != 0);
  if (status == 301) {
    std::string last;
    check(next != location && serve(method, next, &last) != 301);
  }
  return 0;
}
