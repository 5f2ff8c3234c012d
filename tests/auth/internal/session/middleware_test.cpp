/*
 * Sends requests through the session middleware, with a working test database and with a pool that
 * cannot connect, and checks whether the next handler saw a session, which Set-Cookie came back
 * and what was logged. A correctly signed cookie that yields no session is cleared; a missing or
 * badly signed one is left alone. Where prefetch is used, it runs first on the same request, and
 * the middleware may follow only once the resume callback has fired.
 */
#include "auth/internal/session/middleware.hpp"

#include <gtest/gtest.h>

#include <future>

#include "auth/internal/session/store_fixture.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/http/cookie.hpp"
#include "support/capture.hpp"

namespace auth::session {
namespace {

using testsupport::CapturedLog;
using namespace std::chrono_literals;
using namespace auth::session::sessiontest;

// Runs the middleware over a request carrying cookie; reports what the next handler saw.
struct MiddlewareRun {
  bool sawSession = false;
  std::string setCookie;
};

MiddlewareRun runMiddleware(StorePtr store, const lib::log::LoggerPtr& log,
                            const std::string& cookie) {
  MiddlewareRun out;
  // Middleware takes its settings first and returns a wrapper, which is then applied to the next
  // handler. That handler looks in the request's context, the place where the middleware leaves
  // the session.
  auto h = Middleware(store, kKey, log)([&](lib::http::ResponseWriter&, lib::http::Request& r) {
    out.sawSession = FromContext(r.context()).has_value();
  });
  lib::http::ResponseWriter w;
  lib::http::Request r;
  r.setContext(ctx());
  // An empty string means no Cookie header at all, not a header with an empty value.
  if (!cookie.empty()) r.header.add("Cookie", cookie);
  h(w, r);
  out.setCookie = std::string(w.header().get("Set-Cookie"));
  return out;
}

TEST_F(SessionStoreTest, MiddlewareOutcomes) {
  // Both sessions belong to the same user, so the cases below also show that revoking one leaves
  // the other usable.
  Session live = make(), revoked = make();
  ASSERT_TRUE(store->Create(ctx(), live));
  ASSERT_TRUE(store->Create(ctx(), revoked));
  ASSERT_TRUE(store->Revoke(ctx(), revoked.ID));
  // Max-Age=0 makes a browser drop the cookie at once. Path has to match the one the cookie was
  // set with, or the browser keeps the old cookie beside this one.
  const std::string cleared = "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";

  struct Case {
    const char* name;
    std::string cookie;
    bool session;
    std::string setCookie;
    const char* logHas;  // null: nothing logged
  };
  // A value without a dot counts as no session and stays silent, while the wrong signature "00ff"
  // is logged at debug level. The revoked and unknown ids are signed correctly, so they get as far
  // as the lookup; finding no live session is a normal outcome, answered by clearing the cookie
  // and not logged.
  const Case cases[] = {
      {"no cookie", "", false, "", nullptr},
      {"no dot", "sid=abc", false, "", nullptr},
      {"forged", "sid=" + live.ID + ".00ff", false, "",
       "\"level\":\"DEBUG\",\"msg\":\"invalid session cookie\",\"error\":\"invalid session "
       "signature\""},
      {"live", "sid=" + CookieValue(live.ID, kKey), true, "", nullptr},
      {"revoked", "sid=" + CookieValue(revoked.ID, kKey), false, cleared, nullptr},
      {"unknown id", "sid=" + CookieValue("nope", kKey), false, cleared, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the check for an empty log sees only this run's lines.
    CapturedLog cap;
    auto got = runMiddleware(store, cap.log, c.cookie);
    EXPECT_EQ(got.sawSession, c.session) << c.name;
    EXPECT_EQ(got.setCookie, c.setCookie) << c.name;
    if (c.logHas == nullptr) {
      EXPECT_EQ(cap.text(), "") << c.name;
    } else {
      EXPECT_NE(cap.text().find(c.logHas), std::string::npos) << c.name << ": " << cap.text();
    }
  }
}

TEST_F(SessionStoreTest, MiddlewareSignsOutWhenTheDatabaseFails) {
  CapturedLog cap;
  std::string id = GenerateID().value();
  // The signature is valid, so the failure can only come from the lookup. The browser gets the
  // same answer as for a revoked session, and the warning is what tells the two apart.
  auto got = runMiddleware(NewStore(deadPool()), cap.log, "sid=" + CookieValue(id, kKey));
  EXPECT_FALSE(got.sawSession);
  EXPECT_EQ(got.setCookie, "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_NE(cap.text().find("\"level\":\"WARN\",\"msg\":\"session lookup failed\",\"error\":"),
            std::string::npos);
  // Named by its fingerprint, never by the id that a cookie carries.
  const std::string fingerprint = lib::crypto::hexEncode(lib::crypto::sha256(id)).substr(0, 12);
  EXPECT_NE(cap.text().find("\"id\":\"" + fingerprint + "\""), std::string::npos) << cap.text();
  EXPECT_EQ(cap.text().find(id), std::string::npos) << cap.text();
}

// What Prefetch found is what the middleware uses: with a store that can no longer reach the
// database, and a key that would refuse every cookie, the outcome is still that of the cookie
// Prefetch parsed and the answer it fetched.
TEST_F(SessionStoreTest, PrefetchedLookupStandsInForTheStore) {
  Session live = make(), revoked = make();
  ASSERT_TRUE(store->Create(ctx(), live));
  ASSERT_TRUE(store->Create(ctx(), revoked));
  ASSERT_TRUE(store->Revoke(ctx(), revoked.ID));
  const std::string cleared = "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
  StorePtr unreachable = NewStore(deadPool());

  struct Case {
    const char* name;
    std::string cookie;
    StorePtr prefetchFrom;
    // Whether prefetch should report that it started a lookup. It declines when the cookie is
    // missing or its signature is wrong, as there is no id to look up.
    bool prefetches;
    bool session;
    std::string setCookie;
    const char* logHas;
  };
  const Case cases[] = {
      {"no cookie", "", store, false, false, "", nullptr},
      {"forged", "sid=" + live.ID + ".00ff", store, false, false, "", "invalid session cookie"},
      {"live", "sid=" + CookieValue(live.ID, kKey), store, true, true, "", nullptr},
      {"revoked", "sid=" + CookieValue(revoked.ID, kKey), store, true, false, cleared, nullptr},
      {"database down", "sid=" + CookieValue(live.ID, kKey), unreachable, true, false, cleared,
       "session lookup failed"},
  };
  for (const auto& c : cases) {
    lib::http::Request r;
    r.setContext(ctx());
    if (!c.cookie.empty()) r.header.add("Cookie", c.cookie);
    std::promise<void> resumed;
    bool started =
        prefetch(c.prefetchFrom, kKey, r, lib::http::Resume([&] { resumed.set_value(); }));
    ASSERT_EQ(started, c.prefetches) << c.name;
    // The answer arrives through the callback, which also refers to the local promise, so the wait
    // has to end before the middleware runs and before this iteration is left.
    if (started) {
      ASSERT_EQ(resumed.get_future().wait_for(10s), std::future_status::ready) << c.name;
    }
    // Created after the lookup has ended and given only to the middleware, so in the "database
    // down" case the error must have been kept with the request and logged here.
    CapturedLog cap;
    bool saw = false;
    auto h = Middleware(unreachable, "another key",
                        cap.log)([&](lib::http::ResponseWriter&, lib::http::Request& in) {
      saw = FromContext(in.context()).has_value();
    });
    lib::http::ResponseWriter w;
    h(w, r);
    EXPECT_EQ(saw, c.session) << c.name;
    EXPECT_EQ(std::string(w.header().get("Set-Cookie")), c.setCookie) << c.name;
    if (c.logHas == nullptr) {
      EXPECT_EQ(cap.text(), "") << c.name;
    } else {
      EXPECT_NE(cap.text().find(c.logHas), std::string::npos) << c.name << ": " << cap.text();
    }
  }

  // What was found for one request does not stand for another that got hold of its context.
  lib::http::Request a;
  a.setContext(ctx());
  a.header.add("Cookie", "sid=" + CookieValue(live.ID, kKey));
  std::promise<void> done;
  ASSERT_TRUE(prefetch(store, kKey, a, lib::http::Resume([&] { done.set_value(); })));
  done.get_future().wait();
  lib::http::Request b;
  // b shares a's context, and with it whatever prefetch left there, but carries the revoked
  // session's cookie. Reusing a's answer would show the live session to the handler; b's own
  // lookup finds none and clears the cookie.
  b.setContext(a.context());
  b.header.add("Cookie", "sid=" + CookieValue(revoked.ID, kKey));
  CapturedLog cap;
  // Starts as true, so the check passes only if the handler runs and finds no session.
  bool saw = true;
  auto h =
      Middleware(store, kKey, cap.log)([&](lib::http::ResponseWriter&, lib::http::Request& in) {
        saw = FromContext(in.context()).has_value();
      });
  lib::http::ResponseWriter w;
  h(w, b);
  EXPECT_FALSE(saw);
  EXPECT_EQ(std::string(w.header().get("Set-Cookie")), cleared);
}

}  // namespace
}  // namespace auth::session
