/*
 * Tests the building blocks of a request and its answer without a socket: header fields, the
 * response writer, error and redirect answers, target parsing, body limits and content sniffing. A
 * ResponseWriter collects status, headers and body segments in memory, so a test calls a helper on
 * it and then reads the result back. Requests are filled in by hand or through setTarget() and
 * setBody().
 */
#include "lib/http/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/http/sniff.hpp"

namespace lib::http {
namespace {

// The writer keeps its body as a list of segments, so the text has to be joined in order before it
// can be compared.
std::string bodyText(const ResponseWriter& w) {
  std::string out;
  for (const auto& seg : w.body())
    out += seg.text;
  return out;
}

TEST(Header, CaseInsensitiveMultimapKeepsOrder) {
  Header h;
  h.add("Set-Cookie", "a=1");
  h.add("X-Other", "x");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // Three fields become two: set() overwrites the first match in its place and drops the later one
  // with the same name, whatever the case.
  h.set("SET-cookie", "c=3");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].second, "c=3");  // replaced where the first one stood
  EXPECT_EQ(h.fields()[1].first, "X-Other");
  h.del("x-other");
  EXPECT_FALSE(h.has("X-Other"));
  EXPECT_EQ(h.get("Missing"), "");
}

TEST(Error, WritesPlainTextAnswer) {
  ResponseWriter w;
  // These describe a body that will not be sent. A stale length of 999 would make a client wait
  // for bytes that never come, so error() has to remove it and replace the type.
  w.header().set("Content-Length", "999");
  w.header().set("Content-Type", "application/json");
  error(w, "rate limited", 429);
  EXPECT_EQ(w.status(), 429);
  EXPECT_FALSE(w.header().has("Content-Length"));
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(bodyText(w), "rate limited\n");
}

TEST(ResponseWriter, FirstStatusWinsAndWriteImpliesOK) {
  ResponseWriter w;
  EXPECT_FALSE(w.wroteHeader());
  // Writing before any status commits the answer to 200, so the 500 on the next line changes
  // nothing.
  w.write("a");
  w.writeHeader(500);
  w.write("b");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(bodyText(w), "ab");
  // The descriptor is -1, so nothing could be read from it: the writer just records an offset of
  // 10 and a length of 5.
  w.writeFile(std::make_shared<const int>(-1), 10, 5);
  w.write("c");
  // "a" and "b" share one segment; the file range between them and "c" forces a new one, which
  // makes three.
  EXPECT_EQ(w.body().size(), 3u);
  EXPECT_EQ(w.bodySize(), 2u + 5u + 1u);
}

TEST(Redirect, MirrorsConventionalRedirect) {
  struct Case {
    const char* method;
    const char* path;  // request path
    const char* location;
    const char* wantLocation;
    const char* wantBody;  // nullptr: no body and no Content-Type
  };
  // A relative location is resolved against the request path, so "c" asked from /a/b becomes /a/c,
  // and dot segments are folded without touching the query. A full URL is passed through as it is.
  // Bytes beyond ASCII are percent-encoded in the header, while the link in the body keeps them
  // and escapes HTML characters.
  const Case cases[] = {
      {"GET", "/a/b", "/login", "/login", "<a href=\"/login\">Found</a>.\n\n"},
      {"GET", "/a/b", "c?x=1", "/a/c?x=1", "<a href=\"/a/c?x=1\">Found</a>.\n\n"},
      {"GET", "/a/b/", "../d/", "/a/d/", "<a href=\"/a/d/\">Found</a>.\n\n"},
      {"GET", "/", "/x/./y//z", "/x/y/z", "<a href=\"/x/y/z\">Found</a>.\n\n"},
      {"GET", "/", "https://example.com/a/../b", "https://example.com/a/../b",
       "<a href=\"https://example.com/a/../b\">Found</a>.\n\n"},
      {"GET", "/", "/q?a=<b>&c='d'", "/q?a=<b>&c='d'",
       "<a href=\"/q?a=&lt;b&gt;&amp;c=&#39;d&#39;\">Found</a>.\n\n"},
      {"GET", "/", "/caf\xC3\xA9", "/caf%c3%a9", "<a href=\"/caf\xC3\xA9\">Found</a>.\n\n"},
      {"HEAD", "/", "/x", "/x", ""},
      {"POST", "/", "/x", "/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.location);
    Request r;
    r.method = c.method;
    r.path = c.path;
    ResponseWriter w;
    redirect(w, r, c.location, 302);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.header().get("Location"), c.wantLocation);
    // A null body differs from an empty one: HEAD still gets the Content-Type that GET would get,
    // while POST gets neither type nor text.
    if (c.wantBody == nullptr) {
      EXPECT_FALSE(w.header().has("Content-Type"));
      EXPECT_EQ(bodyText(w), "");
    } else {
      EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(bodyText(w), c.wantBody);
    }
  }

  // A handler that chose a type writes its own body.
  Request r;
  r.method = "GET";
  r.path = "/";
  ResponseWriter w;
  w.header().set("Content-Type", "application/json");
  redirect(w, r, "/x", 303);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json");
  EXPECT_EQ(bodyText(w), "");
}

TEST(UnescapePath, DecodesAndRefusesBrokenEscapes) {
  // The plus sign stays as it is, because reading it as a space belongs to form data and not to
  // paths.
  EXPECT_EQ(unescapePath("/a%2Fb%20c+d"), "/a/b c+d");
  EXPECT_EQ(unescapePath("%e2%82%AC"), "\xE2\x82\xAC");
  // An escape that is cut short or has a non-hex digit fails the whole path; it is not passed
  // through as literal text.
  for (const char* bad : {"%", "%4", "%zz", "/a%g0"}) {
    EXPECT_FALSE(unescapePath(bad)) << bad;
  }
}

TEST(Request, SetTargetSplitsForms) {
  Request r;
  // The target is split before decoding: rawPath keeps %2F, so a router can still tell it from a
  // real slash, path has it decoded, and the query is left encoded.
  ASSERT_TRUE(r.setTarget("/a%2Fb/c?x=1&y=%20"));
  EXPECT_EQ(r.rawPath, "/a%2Fb/c");
  EXPECT_EQ(r.path, "/a/b/c");
  EXPECT_EQ(r.rawQuery, "x=1&y=%20");

  Request abs;
  abs.host = "from-header";
  // In the absolute form the host in the target replaces the one taken from the header.
  ASSERT_TRUE(abs.setTarget("http://example.com:8080/p%41th?q"));
  EXPECT_EQ(abs.host, "example.com:8080");
  EXPECT_EQ(abs.path, "/pAth");
  EXPECT_EQ(abs.rawQuery, "q");

  Request bare;
  // The scheme matches in any case, and a missing path becomes "/".
  ASSERT_TRUE(bare.setTarget("HTTP://example.com"));
  EXPECT_EQ(bare.path, "/");

  Request connect;
  connect.method = "CONNECT";
  ASSERT_TRUE(connect.setTarget("example.com:443"));
  EXPECT_EQ(connect.host, "example.com:443");

  // The host and port form accepted for CONNECT above is refused here because the method is GET.
  for (const char* bad : {"", "foo", "example.com:443", "/a%zz", "/a b", "1http://x/"}) {
    Request b;
    b.method = "GET";
    EXPECT_FALSE(b.setTarget(bad)) << bad;
  }
}

TEST(Request, BodyLimits) {
  struct Case {
    std::size_t size;
    bool overflowed;
    std::int64_t limit;  // -1: none set
    bool ok;
  };
  // The limit is inclusive, so 10 bytes pass a limit of 10 and 11 do not. A negative limit such as
  // -7 acts as zero: an empty body passes and five bytes fail. The overflowed flag fails the read
  // even with no bytes and no limit.
  const Case cases[] = {
      {10, false, -1, true}, {10, false, 10, true}, {11, false, 10, false},
      {0, true, -1, false},  {5, false, -7, false}, {0, false, -7, true},
  };
  for (const auto& c : cases) {
    Request r;
    r.setBody(std::string(c.size, 'x'), c.overflowed);
    if (c.limit != -1) r.setBodyLimit(c.limit);
    auto body = r.readBody();
    EXPECT_EQ(body.has_value(), c.ok) << c.size << " " << c.limit;
    EXPECT_EQ(r.bodyReadFailed(), !c.ok);
    if (body) {
      EXPECT_EQ(body->size(), c.size);
    } else {
      EXPECT_TRUE(is(body.error(), ErrBodyTooLarge));
      EXPECT_EQ(body.error().text(), "http: request body too large");
    }
  }
  // The cap only ever comes down.
  Request r;
  r.setBody("12345", false);
  r.setBodyLimit(3);
  // The limit of 3 stays in force after this call, so the five bytes are still refused.
  r.setBodyLimit(100);
  EXPECT_FALSE(r.readBody());
}

TEST(Sniff, DetectsCommonTypes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded NUL bytes, at which a plain C string would end. The video row is
  // split into two literals because the "f" after \x18 would otherwise be read as another hex
  // digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {""sv, "text/plain; charset=utf-8"},
      {"hello, world\n"sv, "text/plain; charset=utf-8"},
      {"{\"status\":\"ok\"}"sv, "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>"sv, "text/html; charset=utf-8"},
      {"<html>"sv, "text/html; charset=utf-8"},
      {"<p class=x>hi"sv, "text/html; charset=utf-8"},
      {"<!-- c -->"sv, "text/html; charset=utf-8"},
      {"<pre>"sv, "text/plain; charset=utf-8"},  // "<P" must end the tag name
      {"<?xml version=\"1.0\"?>"sv, "text/xml; charset=utf-8"},
      {"%PDF-1.7"sv, "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A\0\0"sv, "image/png"},
      {"GIF89a..."sv, "image/gif"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"\x1F\x8B\x08\0"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"wOF2"sv, "font/woff2"},
      {"\0asm\x01\0\0\0"sv, "application/wasm"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"sv,
       "video/mp4"},
      {"\xEF\xBB\xBFtext"sv, "text/plain; charset=utf-8"},
      {"\x01\x02\x03"sv, "application/octet-stream"},
  };
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(detectContentType(data), want) << testing::PrintToString(std::string(data));
  }
  // Only the first 512 bytes count.
  std::string late(600, 'a');
  // Index 550 lies past the 512 bytes examined. A control byte such as this one near the start
  // makes the data application/octet-stream, as the last row above shows.
  late[550] = '\x01';
  EXPECT_EQ(detectContentType(late), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace lib::http
