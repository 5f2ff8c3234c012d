// The PostgreSQL and Redis work of one sign-in request, without HTTP, repeated by several
// threads for a fixed time: what the site's sign-in handlers could reach if answering over HTTP
// cost nothing.
//
//   bench_signin_baseline DSN REDIS_ADDR REDIS_PASSWORD PATH EMAIL SECONDS WARMUP THREADS
//
// PATH is one of
//   login-begin  POST /auth/webauthn/login/begin for an active member with passkeys:
//                EVALSHA (EVAL once) of the limiter's allow script on login:begin:ip:<ip>;
//                SELECT the user by e-mail (a shared lookup); SELECT the user's passkeys;
//                SET webauthn:login:<txn> <state> PX 120000; INSERT the audit row.
//   totp-wrong   POST /auth/totp/login with a wrong code for a member with a verified app:
//                EVALSHA (EVAL once) of the limiter's reserve script on the address and the
//                account budget; SELECT the user by e-mail (a shared lookup); SELECT verified;
//                SELECT secret; INSERT the audit row. A failed attempt stays held: no release.
// Each statement runs on its own, committed by itself, as the handlers run them. The work is
// done by the site's own stores, limiter and challenge store on pools made as the site makes
// them (10 database connections, the Redis client's default pool), so the statements, their
// preparation and the Redis commands are the site's. The budgets' limits come from the same
// AUTH_RATELIMIT_* variables the site reads; bench/run raises them out of the way for both.
// The address is 127.0.0.1 and the user agent empty, as wrk's requests give the site.
//
// Prints one line: requests=N seconds=S rate=R p50_ms=X p99_ms=Y
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "auth/internal/audit/audit.hpp"
#include "auth/internal/authn/authn.hpp"
#include "auth/internal/authn/challenge.hpp"
#include "auth/internal/postgres/postgres.hpp"
#include "auth/internal/ratelimit/ratelimit.hpp"
#include "auth/internal/redis/redis.hpp"
#include "auth/internal/totp/store.hpp"
#include "auth/internal/totp/totp.hpp"
#include "auth/internal/user/store.hpp"
#include "auth/internal/user/username.hpp"
#include "closed_loop.hpp"
#include "lib/crypto/crypto.hpp"

namespace {

constexpr std::chrono::hours kHour{1};
constexpr const char* kIP = "127.0.0.1";
constexpr const char* kWrongCode = "000000";

struct Deps {
  auth::user::StorePtr users;
  auth::totp::StorePtr totp;
  std::shared_ptr<const auth::authn::Service> authn;
  auth::ratelimit::LimiterPtr limiter;
  auth::audit::LoggerPtr audit;
  std::string email;
  std::int64_t loginBeginLimit = 0;
  std::int64_t totpPerIPLimit = 0;
  std::int64_t totpPerAccountLimit = 0;
};

// The handlers' request deadline; the judged writes run under a 3-second one of their own.
lib::Context requestContext() {
  return lib::Context::background().withTimeout(std::chrono::seconds(10));
}

lib::Context judgedContext() {
  return lib::Context::background().withTimeout(std::chrono::seconds(3));
}

auth::audit::Event event(std::int64_t userID, const char* type, bool ok, const char* detail) {
  return auth::audit::Event{
      .UserID = userID, .Type = type, .OK = ok, .Detail = detail, .IP = kIP, .UserAgent = ""};
}

bool fail(const char* what, const lib::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  return false;
}

// For main: the exit status of a failed start.
int report(const char* what, const lib::Error& err) {
  fail(what, err);
  return 1;
}

bool loginBegin(const Deps& d) {
  auto ctx = requestContext();
  if (d.loginBeginLimit > 0) {
    auto retry = d.limiter->Allow(ctx, std::string("login:begin:ip:") + kIP, d.loginBeginLimit,
                                  std::chrono::duration_cast<auth::ratelimit::Duration>(kHour));
    if (!retry) return fail("ratelimit allow", retry.error());
    if (retry->count() > 0) return fail("ratelimit allow", lib::Error("refused"));
  }
  auto account = d.users->GetByEmail(ctx, d.email);
  if (!account) return fail("get user", account.error());
  if (account->Status != auth::MemberStatus::Active)
    return fail("get user", lib::Error("not active"));
  auto creds = d.users->ListCredentials(ctx, account->ID);
  if (!creds) return fail("list credentials", creds.error());
  auth::user::WebAuthnUser wu{*account, std::move(*creds)};
  auto begun = d.authn->BeginLogin(wu);
  if (!begun) return fail("begin login", begun.error());
  std::string txn = lib::crypto::hexEncode(lib::crypto::randomBytes(16));
  if (auto st = d.authn->Challenges->Put(ctx, "login", txn, begun->session); !st) {
    return fail("save challenge", st.error());
  }
  d.audit->Record(event(account->ID, "login_begin", true, "challenge issued"));
  return true;
}

bool totpWrong(const Deps& d) {
  std::string email = auth::user::NormalizeEmail(d.email);
  std::vector<auth::ratelimit::Budget> budgets;
  if (d.totpPerIPLimit > 0) {
    budgets.push_back({"totp:finish:ip:" + std::string(kIP) + ":email:" + email, d.totpPerIPLimit});
  }
  if (d.totpPerAccountLimit > 0) {
    budgets.push_back({"totp:finish:email:" + email, d.totpPerAccountLimit});
  }
  if (!budgets.empty()) {
    auto reserved = d.limiter->reserve(
        judgedContext(), budgets, std::chrono::duration_cast<auth::ratelimit::Duration>(kHour));
    if (!reserved) return fail("ratelimit reserve", reserved.error());
    if (reserved->retryAfter.count() > 0) return fail("ratelimit reserve", lib::Error("refused"));
  }
  auto ctx = requestContext();
  auto account = d.users->GetByEmail(ctx, d.email);
  if (!account) return fail("get user", account.error());
  if (account->Status != auth::MemberStatus::Active)
    return fail("get user", lib::Error("not active"));
  auto verified = d.totp->HasVerified(ctx, account->ID);
  if (!verified) return fail("check verified", verified.error());
  if (!*verified) return fail("check verified", lib::Error("no verified app"));
  auto secret = d.totp->GetSecret(ctx, account->ID);
  if (!secret) return fail("get secret", secret.error());
  if (auth::totp::validateStep(kWrongCode, *secret)) {
    // 000000 can be the right code for one step in a million; the site would then sign in.
    return true;
  }
  d.audit->Record(event(account->ID, "totp_login", false, "totp code invalid"));
  return true;
}

std::int64_t envLimit(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: give the baseline the site's limits\n", name);
    std::exit(2);
  }
  return std::atoll(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: bench_signin_baseline DSN REDIS_ADDR REDIS_PASSWORD "
                 "login-begin|totp-wrong EMAIL SECONDS WARMUP THREADS\n");
    return 2;
  }
  std::string_view path = argv[4];
  bool (*step)(const Deps&) = nullptr;
  if (path == "login-begin") {
    step = loginBegin;
  } else if (path == "totp-wrong") {
    step = totpWrong;
  } else {
    std::fprintf(stderr, "unknown path %s (login-begin or totp-wrong)\n", argv[4]);
    return 2;
  }
  double seconds = std::atof(argv[6]);
  double warmup = std::atof(argv[7]);
  int threads = std::max(1, std::atoi(argv[8]));

  auto startCtx = requestContext();
  auto pool = auth::postgres::New(startCtx, argv[1]);
  if (!pool) return report("postgres", pool.error());
  auto rdb = auth::redis::New(startCtx, argv[2], argv[3]);
  if (!rdb) return report("redis", rdb.error());
  auto service = auth::authn::Service::New(
      {.RPID = "localhost", .RPDisplayName = "bench", .RPOrigins = {"http://localhost"}},
      auth::authn::NewChallengeStore(*rdb));
  if (!service) return report("webauthn", service.error());

  Deps d{
      .users = auth::user::NewStore(*pool),
      // Only sealing needs the key; the bench user's secret is stored plain.
      .totp = auth::totp::NewStore(*pool, lib::crypto::randomBytes(auth::totp::kKeySize)),
      .authn = *service,
      .limiter = auth::ratelimit::New(*rdb),
      .audit = auth::audit::NewLogger(*pool, std::make_shared<const lib::log::Logger>()),
      .email = argv[5],
  };
  if (path == "login-begin") {
    d.loginBeginLimit = envLimit("AUTH_RATELIMIT_LOGIN_BEGIN");
  } else {
    d.totpPerIPLimit = envLimit("AUTH_RATELIMIT_TOTP_FINISH");
    d.totpPerAccountLimit = envLimit("AUTH_RATELIMIT_TOTP_FINISH_PER_ACCOUNT");
  }

  auto result = bench::runClosedLoop(threads, warmup, seconds, [&] { return step(d); });
  (*rdb)->close();
  (*pool)->close();
  if (result.failed) return 1;
  bench::printResult("requests", result);
  return 0;
}
