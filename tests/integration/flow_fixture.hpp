/*
 * Runs complete sign-up and sign-in exchanges over HTTP against a server started for each
 * FlowSite, and goes to the database directly to create invites and count audit rows. A flow
 * starts with invite, whose Person carries the token that the enrolling methods present; the
 * authenticator or secret they return is then needed to sign in. Each finish request takes its
 * transaction id, and for passkeys its challenge, from the matching begin answer, so the two must
 * be paired. Failed expectations in the helpers are recorded without stopping the test, and
 * missing JSON values come back as an empty string or -1.
 */
#pragma once

// A running site for sign-up and sign-in flows: people with invites and addresses of their own,
// a software authenticator, code helpers and audit row counts.

#include <gtest/gtest.h>

#include <ctime>

#include "auth/internal/invite/store.hpp"
#include "auth/internal/user/store.hpp"
#include "integration/site_fixture.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"
#include "lib/otp/otp.hpp"
#include "lib/text/text.hpp"
#include "lib/webauthn/soft_authenticator.hpp"
#include "support/db.hpp"

namespace flowtest {

using testsupport::cookiePair;
using testsupport::HttpResponse;
using testsupport::RunningSite;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Env = std::map<std::string, std::string>;

inline lib::Context ctx() {
  return lib::Context::background().withTimeout(std::chrono::seconds(10));
}

// Returns a complete JSON literal, quotes included, so callers join it into a body without adding
// quotes of their own.
inline std::string str(const std::string& s) {
  std::string out;
  lib::json::appendString(out, s);
  return out;
}

// A JSON value at a path of object keys.
inline std::optional<lib::json::Node> at(const std::string& json,
                                         std::initializer_list<const char*> path) {
  // Text that does not parse and a path that leads nowhere both give nullopt. An empty path gives
  // the root, and for a duplicate key the first member wins.
  auto n = lib::json::parse(json);
  if (!n) return std::nullopt;
  lib::json::Node cur = *n;
  for (const char* key : path) {
    bool found = false;
    for (const auto& m : cur.members) {
      if (m.key == key) {
        // The copy through next matters: m lives inside cur.members, so assigning m.value straight
        // to cur would overwrite the container that holds the source.
        lib::json::Node next = m.value;
        cur = next;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return cur;
}

// An absent value and an empty string look the same here; use at when the difference matters.
inline std::string textAt(const std::string& json, std::initializer_list<const char*> path) {
  auto n = at(json, path);
  return n ? n->string : std::string();
}

// Reads the number from its raw text. An absent value gives -1, but one that does not start with a
// number, such as null, makes std::stoll throw.
inline std::int64_t intAt(const std::string& json, std::initializer_list<const char*> path) {
  auto n = at(json, path);
  return n ? std::stoll(std::string(n->raw)) : -1;
}

// One enrolling or signing-in person: an address of their own, so budgets never mix.
struct Person {
  std::string email;
  std::string username;
  std::string token;
  std::string ip;
  // All requests come from the same machine, so this header is what gives a person their own
  // address. Changing ip in a copy moves the same member elsewhere.
  Headers headers() const { return {{"X-Forwarded-For", ip}}; }
};

// Three random bytes fill the last three parts, giving 16,777,216 addresses, so a clash is
// unlikely but possible. The casts matter where char is signed: byte 0xC8 would otherwise print as
// -56 instead of 200.
inline std::string randomIP() {
  auto b = lib::crypto::randomBytes(3);
  return "10." + std::to_string(static_cast<unsigned char>(b[0])) + "." +
         std::to_string(static_cast<unsigned char>(b[1])) + "." +
         std::to_string(static_cast<unsigned char>(b[2]));
}

// A code for the secret at the current step plus `steps`.
inline std::string codeFor(const std::string& secret, int steps = 0) {
  auto key = lib::otp::decodeSecret(secret).value();
  // The clock is moved by whole periods, so steps = -1 gives the code of the period just before
  // this one and 1 that of the next.
  return lib::otp::totp(key, std::time(nullptr) + steps * lib::otp::kPeriod);
}

// What an operator command (`site ARGS...` on the test database) printed and how it ended.
struct CommandOutcome {
  // The exit status, or -1 when the wait of 30 seconds yielded none.
  int status;
  std::string out, err;
};

inline CommandOutcome siteCommand(const std::vector<std::string>& args) {
  testsupport::Process p(SITE_BINARY, args,
                         {{"AUTH_POSTGRES_DSN", testsupport::requireEnv("TEST_POSTGRES_DSN")}});
  auto status = p.wait(std::chrono::seconds(30));
  return {status.value_or(-1), p.stdoutText(), p.stderrText()};
}

class FlowSite {
 public:
  // The port is chosen before the server starts because the origin contains it, and the server
  // must be told its allowed origins at startup.
  explicit FlowSite(Env overrides = {}) {
    int port = testsupport::freePort();
    std::string origin = "http://localhost:" + std::to_string(port);
    // These four settings are assigned and so replace whatever the caller passed: the helpers
    // below rely on this origin and on localhost as the relying party id.
    overrides["SITE_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port);
    overrides["AUTH_ALLOWED_ORIGINS"] = origin;
    overrides["AUTH_WEBAUTHN_RP_ORIGINS"] = origin;
    overrides["AUTH_WEBAUTHN_RP_ID"] = "localhost";
    // The per-IP begin limits are exercised elsewhere; keep them out of the flows' way.
    overrides.try_emplace("AUTH_RATELIMIT_REGISTER_BEGIN", "1000");
    // Unlike the assignments above, try_emplace keeps a value the caller gave. A test that passes
    // "2" for this limit gets 2; without one it is 1000.
    overrides.try_emplace("AUTH_RATELIMIT_LOGIN_BEGIN", "1000");
    site_ = testsupport::startSiteOn(port, overrides);
  }

  RunningSite& site() { return site_; }
  std::string origin() const { return site_.origin(); }

  Person invite(std::chrono::seconds ttl = std::chrono::seconds(3600), std::string username = "") {
    std::string tag = testsupport::uniqueSuffix();
    // The address has capitals, so code that looks it up or builds a key from it meets mixed case.
    // Without a username, one is made from the first 10 characters of the suffix.
    Person p{"Flow" + tag + "@Example.com", username.empty() ? "fl" + tag.substr(0, 10) : username,
             "", randomIP()};
    p.token = invites_->Create(ctx(), p.email, p.username, ttl).value();
    return p;
  }

  HttpResponse post(const std::string& target, const std::string& body, const Person& p,
                    Headers extra = {}) {
    // When no answer arrives, the failure is recorded and a default HttpResponse returned, so
    // callers can read its status and body without a check.
    Headers h = p.headers();
    h.insert(h.end(), extra.begin(), extra.end());
    auto r = site_.post(target, body, h);
    EXPECT_TRUE(r) << target;
    return r.value_or(HttpResponse{});
  }

  // Begin and finish one passkey registration; returns the finish answer.
  HttpResponse registerPasskey(const Person& p, webauthn_test::SoftAuthenticator& auth,
                               std::string_view finishToken = "\x01") {
    // The caller supplies the authenticator, so its user handle need not be the one in the begin
    // answer; enrolPasskey builds a matching one instead.
    auto begin = post("/auth/webauthn/register/begin",
                      "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
    EXPECT_EQ(begin.status, 200) << begin.body;
    webauthn_test::Registration reg;
    reg.rpId = "localhost";
    reg.origin = origin();
    reg.challenge = textAt(begin.body, {"options", "publicKey", "challenge"});
    auto out = auth.makeCredential(reg);
    // The default "\x01" is a marker for the person's own token. An empty string could not serve,
    // since a test may want to send an empty or a wrong token at the finish.
    std::string token = finishToken == "\x01" ? p.token : std::string(finishToken);
    return post("/auth/webauthn/register/finish",
                "{\"txn_id\":" + str(textAt(begin.body, {"txn_id"})) +
                    ",\"response\":" + out.json() + ",\"invite_token\":" + str(token) + "}",
                p);
  }

  // The software authenticator for a begin answer's user handle.
  static webauthn_test::SoftAuthenticator authenticatorFor(const std::string& beginBody) {
    // The begin answer carries the handle in base64url and the authenticator wants the raw bytes.
    // A missing or undecodable handle becomes an empty one instead of throwing.
    auto handle =
        lib::crypto::base64UrlDecode(textAt(beginBody, {"options", "publicKey", "user", "id"}));
    return webauthn_test::SoftAuthenticator(-7, handle.value_or(""));
  }

  HttpResponse loginBegin(const Person& p) {
    return post("/auth/webauthn/login/begin", "{\"email\":" + str(p.email) + "}", p);
  }

  // The finish body for a begin answer, signed by auth (a bad signature when corrupt).
  std::string loginFinishBody(webauthn_test::SoftAuthenticator& auth, const std::string& beginBody,
                              bool corrupt = false) {
    // With corrupt set, everything except the signature is still right, so a refusal can be put
    // down to the signature. The body answers one challenge, so each attempt needs its own begin.
    webauthn_test::Assertion a;
    a.rpId = "localhost";
    a.origin = origin();
    a.challenge = textAt(beginBody, {"options", "publicKey", "challenge"});
    a.corruptSignature = corrupt;
    return "{\"txn_id\":" + str(textAt(beginBody, {"txn_id"})) +
           ",\"response\":" + auth.getAssertion(a).json() + "}";
  }

  HttpResponse loginFinish(const Person& p, webauthn_test::SoftAuthenticator& auth,
                           const std::string& beginBody, bool corrupt = false) {
    return post("/auth/webauthn/login/finish", loginFinishBody(auth, beginBody, corrupt), p);
  }

  // An active account with one registered passkey; returns its authenticator.
  webauthn_test::SoftAuthenticator enrolPasskey(const Person& p) {
    auto begin = post("/auth/webauthn/register/begin",
                      "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
    EXPECT_EQ(begin.status, 200) << begin.body;
    // The authenticator can be made only after the begin, whose answer holds the handle. Keep the
    // returned one: later sign-ins must be signed by this same passkey.
    auto auth = authenticatorFor(begin.body);
    webauthn_test::Registration reg;
    reg.rpId = "localhost";
    reg.origin = origin();
    reg.challenge = textAt(begin.body, {"options", "publicKey", "challenge"});
    auto done = post("/auth/webauthn/register/finish",
                     "{\"txn_id\":" + str(textAt(begin.body, {"txn_id"})) +
                         ",\"response\":" + auth.makeCredential(reg).json() + "}",
                     p);
    EXPECT_EQ(done.status, 200) << done.body;
    return auth;
  }

  // An active account with a verified authenticator app; returns its secret and user id.
  std::pair<std::string, std::int64_t> enrolCode(const Person& p) {
    auto setup = post("/auth/totp/setup/begin",
                      "{\"email\":" + str(p.email) + ",\"invite_token\":" + str(p.token) + "}", p);
    EXPECT_EQ(setup.status, 200) << setup.body;
    std::string secret = textAt(setup.body, {"secret"});
    // The secret from the begin answer yields the code for the current moment, which proves to the
    // server that the app was set up. The user id also comes from the begin answer, not from the
    // finish.
    auto finish = post("/auth/totp/setup/finish",
                       "{\"email\":" + str(p.email) + ",\"code\":" + str(codeFor(secret)) +
                           ",\"invite_token\":" + str(p.token) + "}",
                       p);
    EXPECT_EQ(finish.status, 200) << finish.body;
    return {secret, intAt(setup.body, {"user_id"})};
  }

  std::shared_ptr<lib::pg::Pool> pool = testsupport::testPool();

  std::int64_t auditRows(std::int64_t userID, const std::string& type, bool ok,
                         const std::string& detail) {
    // A userID of 0 is sent as NULL and finds rows tied to no account. This needs IS NOT DISTINCT
    // FROM, because a plain = never matches NULL in SQL. As -1 marks a failed query, it cannot be
    // mistaken for no rows.
    auto row =
        pool->queryRow(ctx(),
                       "SELECT count(*) FROM auth_events WHERE user_id IS NOT DISTINCT "
                       "FROM $1 AND type = $2 AND ok = $3 AND detail = $4",
                       {userID == 0 ? lib::pg::Param() : lib::pg::Param(userID), type, ok, detail});
    return row ? row->int64(0) : -1;
  }

 private:
  // Starts out default-constructed and is assigned at the end of the constructor, once the port
  // and environment are settled.
  RunningSite site_;
  auth::invite::StorePtr invites_ = auth::invite::NewStore(testsupport::testPool());
};

}  // namespace flowtest
