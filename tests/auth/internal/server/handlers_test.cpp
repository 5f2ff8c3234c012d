/*
 * Checks, without starting a server, how the auth handlers find a client's address, write JSON
 * answers, report sign-in results to an observer and answer the health check. Each test fills a
 * request or response writer by hand, calls the function directly and reads the outcome from its
 * result, the writer or a recording observer.
 */
#include "auth/internal/server/handlers.hpp"

#include <gtest/gtest.h>

#include "auth/internal/server/helpers.hpp"

namespace auth::server {
namespace {

TEST(ClientIP, TrustsForwardedForOnlyFromLoopbackProxy) {
  struct Case {
    const char* remote;
    const char* xff;  // null: no header
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "203.0.113.7, 198.51.100.2", "198.51.100.2"},
      {"10.0.0.5:5000", "203.0.113.7, 198.51.100.2", "10.0.0.5"},
      {"[::1]:5000", "203.0.113.7,   ", ""},
      {"127.0.0.1:5000", nullptr, "127.0.0.1"},
      {"127.0.0.1:5000", "", "127.0.0.1"},
      {"127.0.0.1:5000", " 198.51.100.9 ", "198.51.100.9"},
      {"[::1]:443", "2001:db8::1", "2001:db8::1"},
      // Only exactly 127.0.0.1 and ::1 count as the local proxy.
      {"127.0.0.2:5000", "198.51.100.2", "127.0.0.2"},
      {"[::ffff:127.0.0.1]:5000", "198.51.100.2", "::ffff:127.0.0.1"},
      {"[2001:db8::5]:80", "198.51.100.2", "2001:db8::5"},
      // Not host-and-port: the whole remote address is the host.
      {"127.0.0.1", "198.51.100.2", "198.51.100.2"},
      {"some-socket", nullptr, "some-socket"},
  };
  for (const auto& c : cases) {
    lib::http::Request r;
    r.remoteAddr = c.remote;
    if (c.xff != nullptr) r.header.add("X-Forwarded-For", c.xff);
    EXPECT_EQ(clientIP(r), c.want) << c.remote << " / " << (c.xff ? c.xff : "(none)");
  }
}

TEST(ClientIP, ReadsOnlyTheFirstForwardedForHeader) {
  lib::http::Request r;
  r.remoteAddr = "127.0.0.1:1";
  r.header.add("X-Forwarded-For", "198.51.100.1");
  r.header.add("X-Forwarded-For", "198.51.100.2");
  EXPECT_EQ(clientIP(r), "198.51.100.1");
}

std::string bodyOf(const lib::http::ResponseWriter& w) {
  std::string out;
  for (const auto& s : w.body())
    out += s.text;
  return out;
}

TEST(WriteJSON, SortedHtmlSafeWithNewline) {
  lib::http::ResponseWriter w;
  // Set beforehand so that the check below proves writeJSON replaces a type already there.
  w.header().set("Content-Type", "text/html");
  writeJSON(w, 201,
            lib::json::Object{{"username", "<b>&</b>"},
                              {"email", "a@example.com"},
                              {"user_id", 7},
                              {"roles", lib::json::Array{"player"}},
                              {"sep", "\u2028\u2029"}});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json");
  // Keys come out sorted whatever order they were given in. Escaping <, > and & keeps a value from
  // closing an HTML script block that the JSON is placed in.
  EXPECT_EQ(bodyOf(w),
            "{\"email\":\"a@example.com\",\"roles\":[\"player\"],\"sep\":\"\\u2028\\u2029\","
            "\"user_id\":7,\"username\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}

TEST(CountSignIn, JudgesEachFinishByItsAnswer) {
  struct Recorder final : auth::Observer {
    std::vector<std::pair<SignInMethod, SignInOutcome>> seen;
    void signIn(SignInMethod m, SignInOutcome o) override { seen.emplace_back(m, o); }
    void rateLimited(auth::Limit) override {}
  };
  struct Case {
    int status;
    SignInOutcome want;
  };
  // 429 is kept apart from the other 4xx statuses, and 5xx counts as Error, so a server fault does
  // not show up as a failed sign-in.
  const Case cases[] = {
      {200, SignInOutcome::Success},     {400, SignInOutcome::Failure},
      {401, SignInOutcome::Failure},     {403, SignInOutcome::Failure},
      {429, SignInOutcome::RateLimited}, {500, SignInOutcome::Error},
      {503, SignInOutcome::Error},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto h = countSignIn(rec, SignInMethod::Totp,
                         [&](lib::http::ResponseWriter& w, lib::http::Request&) {
                           lib::http::error(w, "x", c.status);
                         });
    lib::http::ResponseWriter w;
    lib::http::Request r;
    h(w, r);
    // Has to stop the test on a mismatch, because seen[0] is read next.
    ASSERT_EQ(rec->seen.size(), 1u) << c.status;
    EXPECT_EQ(rec->seen[0].first, SignInMethod::Totp);
    EXPECT_EQ(rec->seen[0].second, c.want) << c.status;
  }
}

TEST(Healthz, AnswersOkWithoutTouchingStorage) {
  lib::http::ResponseWriter w;
  lib::http::Request r;
  healthz(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(bodyOf(w), "{\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace auth::server
