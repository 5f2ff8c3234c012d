/*
 * Checks the parts of session handling that need no database: random ids, the signed sid cookie,
 * the Set-Cookie text and the context slot that carries a session. A cookie value is the id, a dot
 * and the id's HMAC in hex; CookieValue builds it, and ParseCookie and IDFromRequest take it apart
 * under the same key. Failures are told apart by sentinel, with ErrNoSession when there is no
 * signed value to check and ErrInvalidSignature when the signature does not hold.
 */
#include "auth/internal/session/session.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib/crypto/crypto.hpp"

namespace auth::session {
namespace {

const std::string kKey(32, 'k');

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SessionID, GeneratedIdsAreFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = GenerateID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 64u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert reports false for a value already in the set, so a repeated id fails here.
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

TEST(SessionCookie, ParseCases) {
  const std::string id = "a1b2c3";
  const std::string sig = Sign(id, kKey);
  // The first 31 of the 32 HMAC bytes, as 62 valid hex digits: every byte is right and only the
  // length is wrong, so a comparison that stopped at the shorter input would accept it.
  const std::string truncated =
      lib::crypto::hexEncode(lib::crypto::hmacSha256(kKey, id).substr(0, 31));
  struct Case {
    const char* name;
    std::string value;
    const lib::Sentinel* err;  // null: parses to `id`
  };
  // The dot decides which error comes back: without one there is no session, but an id followed by
  // a dot and nothing else is an invalid signature. Hex digits are accepted in either case.
  const Case cases[] = {
      {"round trip", CookieValue(id, kKey), nullptr},
      {"upper-case signature", id + "." + upper(sig), nullptr},
      {"no dot", id + sig, &ErrNoSession},
      {"empty value", "", &ErrNoSession},
      {"empty signature", id + ".", &ErrInvalidSignature},
      {"non-hex signature", id + "." + sig.substr(0, 63) + "g", &ErrInvalidSignature},
      {"two dots", id + ".x." + sig, &ErrInvalidSignature},
      {"truncated to 31 bytes", id + "." + truncated, &ErrInvalidSignature},
      {"odd length", id + "." + sig.substr(1), &ErrInvalidSignature},
      {"other key", CookieValue(id, std::string(32, 'z')), &ErrInvalidSignature},
      {"signature of another id", "a1b2c4." + sig, &ErrInvalidSignature},
      {"extra hex appended", id + "." + sig + "00", &ErrInvalidSignature},
  };
  for (const auto& c : cases) {
    auto got = ParseCookie(c.value, kKey);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, id) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(lib::is(got.error(), *c.err)) << c.name << ": " << got.error().text();
    }
  }
  // 64 hex digits of id, one dot and 64 hex digits of HMAC-SHA256 make 129.
  EXPECT_EQ(CookieValue(GenerateID().value(), kKey).size(), 129u);
}

TEST(SessionCookie, FirstSidCookieInHeaderOrderCounts) {
  lib::http::Request r;
  // The first sid is final even when it is bad; the valid one in the next header is not tried.
  r.header.add("Cookie", "other=1; sid=forged.00");
  r.header.add("Cookie", "sid=" + CookieValue("good", kKey));
  auto got = IDFromRequest(r, kKey);
  ASSERT_FALSE(got);
  EXPECT_TRUE(lib::is(got.error(), ErrInvalidSignature));

  lib::http::Request none;
  none.header.add("Cookie", "theme=dark");
  EXPECT_TRUE(lib::is(IDFromRequest(none, kKey).error(), ErrNoSession));

  lib::http::Request ok;
  ok.header.add("Cookie", "sid=" + CookieValue("good", kKey) + "; sid=forged.00");
  EXPECT_EQ(IDFromRequest(ok, kKey).value(), "good");
}

TEST(SessionCookie, SetAndClearAttributes) {
  // A fixed instant, noon UTC, so that the whole header, Expires included, can be compared as
  // text.
  auto expires = std::chrono::sys_days{std::chrono::December / 29 / 2026} + std::chrono::hours(12);
  lib::http::ResponseWriter dev;
  SetCookie(dev, "abc", kKey, false, expires);
  EXPECT_EQ(dev.header().get("Set-Cookie"),
            "sid=" + CookieValue("abc", kKey) +
                "; Path=/; Expires=Tue, 29 Dec 2026 12:00:00 GMT; HttpOnly; SameSite=Lax");

  lib::http::ResponseWriter prod;
  // The flag changes nothing but the Secure attribute.
  SetCookie(prod, "abc", kKey, true, expires);
  EXPECT_EQ(prod.header().get("Set-Cookie"),
            "sid=" + CookieValue("abc", kKey) +
                "; Path=/; Expires=Tue, 29 Dec 2026 12:00:00 GMT; HttpOnly; Secure; SameSite=Lax");

  lib::http::ResponseWriter cleared;
  ClearCookie(cleared);
  EXPECT_EQ(cleared.header().get("Set-Cookie"),
            "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST(SessionContext, OnlyWhatWithSessionStoredIsSeen) {
  lib::Context ctx;
  EXPECT_FALSE(FromContext(ctx));
  Session s{.ID = "x", .UserID = 7};
  auto with = WithSession(ctx, s);
  ASSERT_TRUE(FromContext(with));
  EXPECT_EQ(FromContext(with)->UserID, 7);
  EXPECT_FALSE(FromContext(ctx)) << "the parent context is unchanged";
  // A look-alike key elsewhere cannot reach the slot.
  const lib::ContextKey other{"session"};
  EXPECT_EQ(with.value<Session>(other), nullptr);
}

}  // namespace
}  // namespace auth::session
