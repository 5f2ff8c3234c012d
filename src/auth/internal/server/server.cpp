// Mount: every auth route with its guards, and where it runs (inline only for the probe and the
// icon). Called once at start-up, before the server serves.
#include "auth/internal/server/server.hpp"

#include "auth/admin.hpp"
#include "auth/internal/account/store.hpp"
#include "auth/internal/audit/audit.hpp"
#include "auth/internal/console/console.hpp"
#include "auth/internal/invite/store.hpp"
#include "auth/internal/ratelimit/ratelimit.hpp"
#include "auth/internal/recovery/store.hpp"
#include "auth/internal/server/account.hpp"
#include "auth/internal/server/auth.hpp"
#include "auth/internal/server/debug.hpp"
#include "auth/internal/server/handlers.hpp"
#include "auth/internal/server/helpers.hpp"
#include "auth/internal/server/security.hpp"
#include "auth/internal/server/web.hpp"
#include "auth/internal/session/middleware.hpp"
#include "auth/internal/session/store.hpp"
#include "auth/internal/user/prefetched.hpp"

namespace auth::server {

// Builds the stores, collects the routes in a list and registers them in one loop near the end. A
// failure before that loop, such as a page that cannot be loaded, leaves mux untouched. The stores
// and middleware made here are shared by the sign-in routes, the account API, the admin console
// and the returned hooks.
lib::Result<Mounted> Mount(lib::http::ServeMux& mux, const Deps& deps) {
  const config::Config& cfg = deps.Config;
  auto sessions = session::NewStore(deps.Postgres);
  auto users = user::NewStore(deps.Postgres);
  auto invites = invite::NewStore(deps.Postgres);
  auto recoveries = recovery::NewStore(deps.Postgres);
  auto totpStore = totp::NewStore(deps.Postgres, cfg.totpKey);
  auto limiter = ratelimit::New(deps.Redis);
  auto sessionMiddleware = session::Middleware(sessions, cfg.SessionHMACKey, deps.Log);
  auto auditLog = audit::NewLogger(deps.Postgres, deps.Log);

  // The session middleware must be the outer layer: it puts the session into the context, and
  // requireSession then looks for it. In the opposite order every request would get a 401.
  auto withSession = [&](lib::http::Handler h) { return sessionMiddleware(requireSession(h)); };
  using lib::http::Runs;
  // A route that leaves options empty runs on the worker pool. Handlers that wait for Postgres or
  // Redis must stay there, as Runs::Inline is meant for handlers that never block.
  struct Route {
    const char* pattern;
    lib::http::Handler handler;
    lib::http::RouteOptions options = {};
  };
  std::vector<Route> routes = {
      // The probe and the icon never block: no hop to the worker pool for them.
      {"GET /healthz", healthz, {.runs = Runs::Inline}},
      {"GET /favicon.ico", favicon, {.runs = Runs::Inline}},
      {"GET /whoami", withSession(whoami(users, deps.Log))},
      {"POST /auth/logout", withSession(logout(sessions, auditLog, deps.Log))},
      {"POST /auth/logout-all", withSession(logoutAll(sessions, auditLog, deps.Log))},
      {"POST /api/invite", inviteHandler(invites)},
      {"POST /api/recovery", recoveryHandler(recoveries, users)},
  };
  for (auto [pattern, file] :
       {std::pair{"GET /register", "register.html"}, std::pair{"GET /login", "login.html"}}) {
    // Pages are prepared while mounting, so one that cannot be served stops the start-up and not
    // some later request.
    auto page = servePage(file);
    if (!page) return lib::fail(page.error());
    routes.push_back({pattern, *page});
  }

  auto challenges = authn::NewChallengeStore(deps.Redis);
  auto service = authn::Service::New({.RPID = cfg.WebAuthnRPID,
                                      .RPDisplayName = cfg.WebAuthnRPDisplayName,
                                      .RPOrigins = cfg.WebAuthnRPOrigins},
                                     challenges);
  if (!service) return lib::fail(service.error());
  // One const instance serves all requests, possibly several at a time, so its methods are const
  // and per-request data belongs in the request.
  auto h = std::make_shared<const authHandler>(authHandler{
      .authn = *service,
      .users = users,
      .invites = invites,
      .recoveries = recoveries,
      .totp = totpStore,
      .sessions = sessions,
      .limiter = limiter,
      .audit = auditLog,
      .observer = deps.observer,
      .cfg = cfg,
      .log = deps.Log,
  });
  // Turns a member function of authHandler into a route handler. The lambda holds its own
  // reference to h, so the handler object lives as long as the routes that use it.
  auto method = [h](void (authHandler::*m)(lib::http::ResponseWriter&, lib::http::Request&) const) {
    return [h, m](lib::http::ResponseWriter& w, lib::http::Request& r) { ((*h).*m)(w, r); };
  };
  // Makes the callback that perIPLimiter calls on each refusal, bound to one kind of limit. It
  // calls straight through the observer, so deps.observer has to be set.
  auto refused = [observer = deps.observer](auth::Limit limit) {
    return [observer, limit] { observer->rateLimited(limit); };
  };
  // Passkey registration begin and code setup begin share one budget per address.
  auto registerLimit =
      perIPLimiter(deps.Log, limiter, "register:begin", cfg.RateLimit.RegisterBeginPerHour, kHour,
                   refused(auth::Limit::RegisterBegin));
  // Only begin routes are wrapped in a per-address limiter here. The refusal is reported to the
  // observer as LoginBegin.
  auto loginLimit = perIPLimiter(deps.Log, limiter, "login:begin", cfg.RateLimit.LoginBeginPerHour,
                                 kHour, refused(auth::Limit::LoginBegin));
  // Uses the same configured number and the same observer label as the ordinary login begin. The
  // key prefix comes from a named constant, so other code can refer to the same counter.
  auto discoverableLimit =
      perIPLimiter(deps.Log, limiter, std::string(kLoginDiscoverableBeginPrefix),
                   cfg.RateLimit.LoginBeginPerHour, kHour, refused(auth::Limit::LoginBegin));
  routes.push_back(
      {"POST /auth/webauthn/register/begin", registerLimit(method(&authHandler::registerBegin))});
  routes.push_back({"POST /auth/webauthn/register/finish", method(&authHandler::registerFinish)});
  routes.push_back(
      {"POST /auth/webauthn/login/begin", loginLimit(method(&authHandler::loginBegin))});
  // countSignIn wraps the requests that end a sign-in. The begin routes are left out, because
  // counting them as well would report one sign-in twice.
  routes.push_back(
      {"POST /auth/webauthn/login/finish",
       countSignIn(deps.observer, SignInMethod::Passkey, method(&authHandler::loginFinish))});
  routes.push_back({"POST /auth/webauthn/login/discoverable/begin",
                    discoverableLimit(method(&authHandler::loginDiscoverableBegin))});
  // Reuses the registerLimit object and with it the key prefix "register:begin:ip:". With a limit
  // of 10 per hour, six passkey begins from an address leave it four code setups.
  routes.push_back(
      {"POST /auth/totp/setup/begin", registerLimit(method(&authHandler::totpSetupBegin))});
  routes.push_back({"POST /auth/totp/setup/finish", method(&authHandler::totpSetupFinish)});
  // A code sign-in has no separate begin route, so this single request is both the attempt and the
  // outcome that is counted.
  routes.push_back({"POST /auth/totp/login", countSignIn(deps.observer, SignInMethod::Totp,
                                                         method(&authHandler::totpLogin))});

  // The account API works through the same authHandler as the sign-in routes, so both use the same
  // stores, limiter and configuration.
  auto accountAPI = std::make_shared<const AccountHandler>(
      AccountHandler{.auth = h,
                     .accounts = account::NewStore(deps.Postgres),
                     .events = std::make_shared<const audit::Store>(deps.Postgres)});
  // The counterpart of method for AccountHandler, with the session check built in, so those
  // handlers run only with a session in the context. The inner lambda copies accountAPI and m
  // because it outlives Mount, while the outer one is used only here.
  auto mine = [&](void (AccountHandler::*m)(lib::http::ResponseWriter&, lib::http::Request&)
                      const) {
    return withSession([accountAPI, m](lib::http::ResponseWriter& w, lib::http::Request& r) {
      ((*accountAPI).*m)(w, r);
    });
  };
  auto accountPageFile = servePage("account.html");
  if (!accountPageFile) return lib::fail(accountPageFile.error());
  // Unlike the API routes below, the page has no requireSession around it. A visitor without a
  // session reaches accountPage itself and does not get the bare 401.
  routes.push_back({"GET /account", sessionMiddleware(accountPage(*accountPageFile))});
  routes.push_back({"GET /auth/account", mine(&AccountHandler::overview)});
  routes.push_back({"POST /auth/account/passkeys/begin", mine(&AccountHandler::passkeyBegin)});
  routes.push_back({"POST /auth/account/passkeys/finish", mine(&AccountHandler::passkeyFinish)});
  routes.push_back({"POST /auth/account/passkeys/rename", mine(&AccountHandler::passkeyRename)});
  routes.push_back({"POST /auth/account/passkeys/remove", mine(&AccountHandler::passkeyRemove)});
  routes.push_back({"POST /auth/account/totp/begin", mine(&AccountHandler::totpBegin)});
  routes.push_back({"POST /auth/account/totp/finish", mine(&AccountHandler::totpFinish)});
  routes.push_back({"POST /auth/account/totp/remove", mine(&AccountHandler::totpRemove)});
  routes.push_back({"POST /auth/account/sessions/revoke", mine(&AccountHandler::revokeSession)});
  routes.push_back(
      {"POST /auth/account/sessions/revoke-others", mine(&AccountHandler::revokeOtherSessions)});

  // The admin console: every route behind the guard, which answers anyone but an admin as an
  // unknown path. The catch-alls take the rest of /admin for the usual methods, so that a path
  // or method the console lacks gets that answer too instead of the router's 405 with an Allow
  // list naming what the console has. (A pattern of no method would conflict with "GET /".)
  auto consoleDeps = std::make_shared<const console::Deps>(console::Deps{
      .op = std::make_shared<const admin::Operator>(deps.Postgres),
      .sessions = sessions,
      .users = users,
      .limiter = limiter,
      .log = deps.Log,
      .sessionKey = cfg.SessionHMACKey,
      .origin = cfg.WebAuthnRPOrigins.front(),
      .changesPerHour = cfg.RateLimit.adminChangesPerHour,
      .clientIP = clientIP,
      .userAgent = storedUserAgent,
  });
  // One guard wraps every /admin route, so a new console route must go through it or through
  // adminRoute. The console's origin is the first entry of WebAuthnRPOrigins, so that list must
  // not be empty.
  auto adminGuard = console::guard(consoleDeps);
  auto consoleAPI = std::make_shared<const console::Console>(console::Console{consoleDeps});
  auto adminRoute = [&](void (console::Console::*m)(lib::http::ResponseWriter&, lib::http::Request&)
                            const) {
    return adminGuard([consoleAPI, m](lib::http::ResponseWriter& w, lib::http::Request& r) {
      ((*consoleAPI).*m)(w, r);
    });
  };
  // The chart is supplied by a callback that takes the request, so it is made for each page view
  // and not once at start-up.
  auto overviewPage = servePage(
      "admin.html", {{.placeholder = "__CHART__", .fill = [consoleAPI](lib::http::Request& r) {
                        return consoleAPI->chart(r);
                      }}});
  if (!overviewPage) return lib::fail(overviewPage.error());
  routes.push_back({"GET /admin", adminGuard(*overviewPage)});
  for (auto [pattern, file] : {std::pair{"GET /admin/members", "admin_members.html"},
                               std::pair{"GET /admin/members/{id}", "admin_member.html"},
                               std::pair{"GET /admin/invites", "admin_invites.html"},
                               std::pair{"GET /admin/audit", "admin_audit.html"}}) {
    // The {id} page is the same file for every member.
    auto page = servePage(file);
    if (!page) return lib::fail(page.error());
    routes.push_back({pattern, adminGuard(*page)});
  }
  routes.push_back({"GET /admin/audit.csv", adminRoute(&console::Console::auditCsv)});
  routes.push_back({"GET /admin/api/overview", adminRoute(&console::Console::overview)});
  routes.push_back({"GET /admin/api/members", adminRoute(&console::Console::members)});
  routes.push_back({"GET /admin/api/members/{id}", adminRoute(&console::Console::member)});
  routes.push_back(
      {"POST /admin/api/members/{id}/suspend", adminRoute(&console::Console::suspend)});
  routes.push_back(
      {"POST /admin/api/members/{id}/reactivate", adminRoute(&console::Console::reactivate)});
  routes.push_back(
      {"POST /admin/api/members/{id}/sign-out", adminRoute(&console::Console::signOut)});
  routes.push_back(
      {"POST /admin/api/members/{id}/sessions/revoke", adminRoute(&console::Console::endSession)});
  routes.push_back(
      {"POST /admin/api/members/{id}/recover", adminRoute(&console::Console::recover)});
  routes.push_back({"POST /admin/api/members/{id}/roles", adminRoute(&console::Console::roles)});
  routes.push_back({"GET /admin/api/invites", adminRoute(&console::Console::invites)});
  routes.push_back({"POST /admin/api/invites", adminRoute(&console::Console::createInvite)});
  routes.push_back(
      {"POST /admin/api/invites/revoke", adminRoute(&console::Console::revokeInvites)});
  routes.push_back({"GET /admin/api/audit", adminRoute(&console::Console::audit)});
  // Reached only by callers the guard has let through, so an admin who mistypes a path gets the
  // console's not-found answer as well.
  auto nothingHere = [](lib::http::ResponseWriter& w, lib::http::Request&) {
    console::notFound(w);
  };
  // Takes the GET paths under /admin/ that no more specific pattern claims: /admin/members keeps
  // its page, while an unknown name beside it ends here.
  routes.push_back({"GET /admin/", adminGuard(nothingHere)});
  // Each method needs both forms, since the pattern with the trailing slash covers the paths below
  // /admin but not /admin itself. GET /admin is not in the list because the overview page already
  // has it. A DELETE on /admin/members, for example, lands on "DELETE /admin/".
  for (const char* pattern : {"POST /admin", "POST /admin/", "PUT /admin", "PUT /admin/",
                              "PATCH /admin", "PATCH /admin/", "DELETE /admin", "DELETE /admin/"}) {
    routes.push_back({pattern, adminGuard(nothingHere)});
  }

  // The comparison is exact: with any other value, "Dev" included, the route is not registered at
  // all. It has no requireSession, so it can be called without a session.
  if (cfg.Env == "dev") {
    auto debug = std::make_shared<const debugHandler>(debugHandler{sessions, users, cfg, deps.Log});
    routes.push_back({"POST /debug/session", sessionMiddleware([debug](lib::http::ResponseWriter& w,
                                                                       lib::http::Request& r) {
                        debug->createSession(w, r);
                      })});
  }
  // Stops at the first pattern the router refuses. Earlier routes are registered by then, so after
  // an error the caller should drop the mux and not serve it.
  for (const auto& route : routes) {
    if (auto st = mux.handle(route.pattern, route.handler, route.options); !st) {
      return lib::fail(st.error());
    }
  }

  // Hands the rest of the program the same middleware, stores and key, so a session made by these
  // routes is recognised there too.
  return Mounted{
      .SessionMiddleware = sessionMiddleware,
      .RequireSession = requireSession,
      .prefetchSession =
          [sessions, key = cfg.SessionHMACKey](lib::http::Request& r, lib::http::Resume resume) {
            return session::prefetch(sessions, key, r, std::move(resume));
          },
      .prefetchSessionAndUser =
          [sessions, users, key = cfg.SessionHMACKey](lib::http::Request& r,
                                                      lib::http::Resume resume) {
            // The second step of the chain: session::prefetch finds the session, this loads its
            // user, and only then does the request resume. Its parameters hide the outer r and
            // resume on purpose of scope, so it works with what prefetch passes in.
            auto thenUser = [users](lib::http::Request& r, std::int64_t userID,
                                    lib::http::Resume resume) {
              // The callback keeps r by reference, so the request has to stay alive until resume
              // has been called. On this path resume is moved along and called once.
              users->getAsync(
                  r.context(), userID,
                  [&r, userID, resume = std::move(resume)](lib::Result<user::User> u) mutable {
                    // The context must be set before resume, because the handler may start at once
                    // and look for the user there. A failed lookup is stored in the same way, so
                    // the request goes on and the handler can see the error.
                    r.setContext(user::withPrefetched(r.context(), userID, std::move(u)));
                    std::move(resume)();
                  });
            };
            return session::prefetch(sessions, key, r, std::move(resume), thenUser);
          },
      .audit = auditLog,
  };
}

// A request passes the headers first, then the Origin check, then the body cap. A 403 from the
// Origin check therefore still carries the security headers, and a refused request never reaches
// the handler. The cap is 1 << 20, which is 1,048,576 bytes.
lib::http::Middleware GlobalMiddleware(const config::Config& cfg) {
  auto csrf = csrfCheck(cfg.AllowedOrigins);
  auto cap = maxBodySize(kMaxBodyBytes);
  return [csrf, cap](lib::http::Handler h) { return securityHeaders(csrf(cap(std::move(h)))); };
}

}  // namespace auth::server
