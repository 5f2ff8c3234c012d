// Reading and checking the auth settings; see config.hpp.
#include "auth/internal/config/config.hpp"

#include <charconv>
#include <cstdlib>

#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"

namespace auth::config {
namespace {

// Builds the Config from a lookup function, so loadFrom works on whatever source it is given, and
// Load gives it the process environment. Settings are read as text, some with a fallback, and
// turned into numbers or lists by the small parsers. The checks come last and either let the whole
// Config through or return one error that joins the problems found.
constexpr const char* kTOTPKeyProblem = "AUTH_TOTP_KEY must be 32 bytes, base64-encoded";

}  // namespace

std::string processEnv(std::string_view key) {
  // The view may lack a terminating zero, so it is copied for getenv. An unset variable comes out
  // as an empty string, which makes unset and empty the same to callers.
  const char* v = std::getenv(std::string(key).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string getenv(const Lookup& env, std::string_view key, std::string_view def) {
  std::string v = env(key);
  return v.empty() ? std::string(def) : v;
}

// Returns def, without an error, for anything but an optional sign and decimal digits that fit in
// 64 bits: "-5" gives -5, while "5s", " 5" and "+-5" give def.
std::int64_t getenvInt(const Lookup& env, std::string_view key, std::int64_t def) {
  std::string v = env(key);
  if (v.empty()) return def;
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return def;
  for (char c : digits) {
    if (c < '0' || c > '9') return def;
  }
  // Parse with the sign attached so that the most negative value still fits.
  std::string signedText(digits);
  // from_chars accepts a minus but no plus, so only the minus goes back on.
  if (negative) signedText.insert(signedText.begin(), '-');
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), out);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return def;
  return out;
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Blank pieces are dropped: "a, ,b" gives a and b. With no comma left, start moves one past the
  // size, which ends the loop before substr could get a position out of range.
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view piece = lib::text::trimSpace(s.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

lib::Result<Config> loadFrom(const Lookup& env) {
  Config c;
  c.PostgresDSN = env("AUTH_POSTGRES_DSN");
  c.RedisAddr = getenv(env, "AUTH_REDIS_ADDR", "127.0.0.1:6379");
  c.RedisPassword = env("AUTH_REDIS_PASSWORD");
  c.SessionHMACKey = env("AUTH_SESSION_HMAC_KEY");
  c.Env = getenv(env, "AUTH_ENV", "dev");
  c.SessionTTL = kSessionTTL;
  c.WebAuthnRPID = getenv(env, "AUTH_WEBAUTHN_RP_ID", "localhost");
  c.WebAuthnRPDisplayName =
      getenv(env, "AUTH_WEBAUTHN_RP_DISPLAY_NAME", std::string(SITE_DOMAIN) + " Auth");
  c.WebAuthnRPOrigins = splitCSV(getenv(env, "AUTH_WEBAUTHN_RP_ORIGINS", "http://localhost:8080"));
  c.AllowedOrigins = splitCSV(env("AUTH_ALLOWED_ORIGINS"));
  c.RateLimit.RegisterBeginPerHour = getenvInt(env, "AUTH_RATELIMIT_REGISTER_BEGIN", 5);
  c.RateLimit.LoginBeginPerHour = getenvInt(env, "AUTH_RATELIMIT_LOGIN_BEGIN", 30);
  c.RateLimit.LoginFinishPerHour = getenvInt(env, "AUTH_RATELIMIT_LOGIN_FINISH", 6);
  c.RateLimit.LoginFinishPerCredentialPerHour =
      getenvInt(env, "AUTH_RATELIMIT_LOGIN_FINISH_PER_CREDENTIAL", 6);
  c.RateLimit.TotpFinishPerHour = getenvInt(env, "AUTH_RATELIMIT_TOTP_FINISH", 6);
  c.RateLimit.totpFinishPerAccountPerHour =
      getenvInt(env, "AUTH_RATELIMIT_TOTP_FINISH_PER_ACCOUNT", 20);
  c.RateLimit.accountChangesPerHour = getenvInt(env, "AUTH_RATELIMIT_ACCOUNT_CHANGES", 30);
  c.RateLimit.adminChangesPerHour = getenvInt(env, "AUTH_RATELIMIT_ADMIN_CHANGES", 120);
  c.MinCredentialsForActive = getenvInt(env, "AUTH_MIN_CREDENTIALS", 1);

  std::vector<std::string> problems;
  if (c.PostgresDSN.empty()) problems.emplace_back("AUTH_POSTGRES_DSN is required");
  if (c.RedisPassword.empty()) problems.emplace_back("AUTH_REDIS_PASSWORD is required");
  // Counts the bytes of the text as given; unlike the TOTP key below, it is not decoded first.
  if (c.SessionHMACKey.size() < 32) {
    problems.emplace_back("AUTH_SESSION_HMAC_KEY must be at least 32 bytes");
  }
  // The default replaces only an empty setting, so a value such as "," still arrives here with no
  // origins.
  if (c.WebAuthnRPOrigins.empty()) problems.emplace_back("AUTH_WEBAUTHN_RP_ORIGINS is required");
  if (c.AllowedOrigins.empty()) problems.emplace_back("AUTH_ALLOWED_ORIGINS is required");
  if (c.Env != "dev" && c.Env != "prod") {
    problems.emplace_back("AUTH_ENV must be \"dev\" or \"prod\"");
  }
  std::string totpKey = env("AUTH_TOTP_KEY");
  // A key that is set must decode to exactly 32 bytes, in dev too. Without one, outside prod, the
  // key is derived from SessionHMACKey, so changing that setting changes the TOTP key as well. An
  // unknown Env also takes the deriving branch, but its problem is already listed and the load
  // fails.
  if (!totpKey.empty()) {
    auto key = lib::crypto::base64Decode(totpKey);
    if (key && key->size() == 32) {
      c.totpKey = *key;
    } else {
      problems.emplace_back(kTOTPKeyProblem);
    }
  } else if (c.Env == "prod") {
    problems.emplace_back(kTOTPKeyProblem);
  } else {
    // Keeps a dev set-up without the setting working; prod must set its own key.
    c.totpKey = lib::crypto::hkdfSha256(c.SessionHMACKey, "", "totp secrets at rest v1", 32);
  }
  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) {
      if (!text.empty()) text += "; ";
      text += p;
    }
    return lib::fail(std::move(text));
  }
  return c;
}

lib::Result<Config> Load() {
  return loadFrom(processEnv);
}

}  // namespace auth::config
