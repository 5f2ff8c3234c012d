/*
 * Runs serveFile against real files in a temporary directory and checks the type it picks,
 * conditional requests, byte ranges, HEAD, redirects, error answers and large files. A test
 * usually lays a file down with put, pins its time with setMtime where dates matter, and hands the
 * path to serve, which gives back the status, the header and the body joined from its text and
 * file segments. Behaviour with many variants sits in tables of case structs, whose rows run under
 * SCOPED_TRACE so that a failure names its row. The range and condition tables are worked out for
 * the 26-letter alphabet and the fixed file time, so a change to either constant changes the
 * expected texts too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files_fixture.hpp"
#include "lib/http/fileserver.hpp"

namespace lib::http::testing {
namespace {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// 26 different bytes, so a wrong offset shows up as a wrong letter: offset 0 is "a", offset 25 is
// "z", and the total in Content-Range is 26.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The same instant as kMtime in header form; the two must change together, along with the dates
// one second either side of it that the tests below spell out.
const std::string kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// ---- Content-Type ----

struct TypeCase {
  std::string name;
  std::string content;
  std::string type;
};

TEST_F(FilesTest, ContentTypeFromExtensionThenSniffed) {
  // The s suffix keeps the NUL bytes: as a plain C string the content would end at the first of
  // them.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  const std::vector<TypeCase> cases = {
      {"a.html", "x", "text/html; charset=utf-8"},
      {"a.htm", "x", "text/html; charset=utf-8"},
      {"PAGE.HTML", "x", "text/html; charset=utf-8"},
      {"a.css", "x", "text/css; charset=utf-8"},
      {"a.js", "x", "text/javascript; charset=utf-8"},
      {"a.Mjs", "x", "text/javascript; charset=utf-8"},
      {"a.json", "{}", "application/json"},
      {"a.map", "{}", "application/json"},
      {"a.wasm", "x", "application/wasm"},
      {"a.svg", "<svg/>", "image/svg+xml"},
      {"a.png", "not really a png", "image/png"},
      {"a.JPG", "x", "image/jpeg"},
      {"a.jpeg", "x", "image/jpeg"},
      {"a.gif", "x", "image/gif"},
      {"a.webp", "x", "image/webp"},
      {"a.avif", "x", "image/avif"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.txt", "<html>", "text/plain; charset=utf-8"},
      {"a.xml", "x", "text/xml; charset=utf-8"},
      {"a.csv", "a,b", "text/csv; charset=utf-8"},
      {"a.pdf", "x", "application/pdf"},
      {"a.woff", "x", "font/woff"},
      {"a.woff2", "x", "font/woff2"},
      {"a.ttf", "x", "font/ttf"},
      {"a.otf", "x", "font/otf"},
      {"a.mp3", "x", "audio/mpeg"},
      {"a.mp4", "x", "video/mp4"},
      {"a.webm", "x", "video/webm"},
      {"a.ogg", "x", "audio/ogg"},
      {"a.wav", "x", "audio/wav"},
      // Unknown or missing extensions fall back to the content.
      {"page.zzqx", "\n <!DOCTYPE html><title>x</title>", "text/html; charset=utf-8"},
      {"image.zzqx", png, "image/png"},
      {"notes", "just some words\n", "text/plain; charset=utf-8"},
      {"blob.zzqx", "\x01\x02\x03\x00\xff"s, "application/octet-stream"},
      {"archive.", "\x01\x02\x03\x00\xff"s, "application/octet-stream"},
      {"empty.zzqx", "", "text/plain; charset=utf-8"},
      // The extension is the file's, not its directory's.
      {"dir.html/blob", "\x01\x02\x00"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // put creates missing parent directories, which is what lets a row name a file inside
    // "dir.html".
    Answer a = serve(put(c.name, c.content));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.get("Content-Type"), c.type);
    // Reading the start of a file to guess its type must not change what is sent, so the body is
    // compared whole for the sniffed rows as well.
    EXPECT_EQ(a.body, c.content);
  }
}

TEST_F(FilesTest, SniffingLooksOnlyAtTheStartAndLeavesTheBodyWhole) {
  // Binary byte after the first 512: still text by its start; the body is not cut short.
  std::string content(600, 'a');
  // Offset 550 lies past the 512 bytes that count but inside the 600-byte file, so a longer
  // sniffing window would see the NUL and change the type.
  content[550] = '\0';
  Answer a = serve(put("long.zzqx", content));
  EXPECT_EQ(a.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, content);
  ASSERT_EQ(a.segments.size(), 1u);
  EXPECT_EQ(a.segments[0].offset, 0u);  // pread: no file position was consumed
}

TEST_F(FilesTest, ContentTypeSetByTheHandlerIsKept) {
  Answer a = serve(put("a.html", "<html>"), {}, "GET", "/f", {{"Content-Type", "text/x-mine"}});
  EXPECT_EQ(a.header.get("Content-Type"), "text/x-mine");
  // The field must hold one value: adding the guessed type next to the handler's would still pass
  // the check above if get returned the first.
  EXPECT_EQ(a.header.values("Content-Type").size(), 1u);
}

// ---- Last-Modified and conditional requests ----

TEST_F(FilesTest, LastModifiedFromTheFileTime) {
  std::string path = put("a.txt", "x");
  // Just short of the next second: the fraction is dropped, not rounded, or the header would say
  // 22:13:21.
  setMtime(path, kMtime, 999'000'000);
  Answer a = serve(path);
  EXPECT_EQ(a.header.get("Last-Modified"), kMtimeText);
  EXPECT_EQ(a.header.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.header.get("Content-Length"), "1");

  // The epoch stands for "unknown": no header, and date conditions do not apply.
  setMtime(path, 0);
  // The date sent equals the file's time, so a plain comparison would answer 304; the 200 shows
  // that the condition was skipped.
  a = serve(path, {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.header.has("Last-Modified"));
}

// One request and the status it must get; preset holds fields the handler sets before serveFile
// runs, here the ETag.
struct CondCase {
  std::string name;
  Headers headers;
  std::string method;
  int status;
  // The default lets rows without an entity tag leave it out, and the 304 checks read an empty
  // preset as "no entity tag".
  Headers preset = {};
};

TEST_F(FilesTest, ConditionalRequests) {
  // Sub-second part: comparisons happen at the header's one-second resolution.
  std::string path = put("a.txt", kAlphabet);
  // The file is really half a second newer than kMtimeText. Compared at full precision, "ims
  // equal" would count as modified and give 200, and "ius equal" would give 412.
  setMtime(path, kMtime, 500'000'000);
  const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string newer = "Tue, 14 Nov 2023 22:13:21 GMT";
  // The rows also fix which condition wins: with If-Match present the failing If-Unmodified-Since
  // is not consulted, and with If-None-Match present the matching If-Modified-Since is not. Tags
  // compare differently by field: W/"v1" fails If-Match against "v1" because that needs strong
  // tags, but matches it for If-None-Match, which accepts weak ones. A matching If-None-Match
  // gives 304 for GET but 412 for POST.
  const std::vector<CondCase> cases = {
      {"ims equal", {{"If-Modified-Since", kMtimeText}}, "GET", 304},
      {"ims newer", {{"If-Modified-Since", newer}}, "GET", 304},
      {"ims older", {{"If-Modified-Since", older}}, "GET", 200},
      {"ims head", {{"If-Modified-Since", kMtimeText}}, "HEAD", 304},
      {"ims rfc850", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, "GET", 304},
      {"ims asctime", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, "GET", 304},
      {"ims garbage", {{"If-Modified-Since", "yesterday-ish"}}, "GET", 200},
      {"ims ignored on post", {{"If-Modified-Since", kMtimeText}}, "POST", 200},
      {"ius equal", {{"If-Unmodified-Since", kMtimeText}}, "GET", 200},
      {"ius older", {{"If-Unmodified-Since", older}}, "GET", 412},
      {"ius older post", {{"If-Unmodified-Since", older}}, "POST", 412},
      {"ius garbage", {{"If-Unmodified-Since", "\x01\xff"}}, "GET", 200},
      {"if-match star", {{"If-Match", "*"}}, "GET", 200},
      {"if-match tag without etag", {{"If-Match", "\"v1\""}}, "GET", 412},
      {"if-match beats ius", {{"If-Match", "*"}, {"If-Unmodified-Since", older}}, "GET", 200},
      {"if-none-match star", {{"If-None-Match", "*"}}, "GET", 304},
      {"if-none-match star post", {{"If-None-Match", "*"}}, "POST", 412},
      {"if-none-match tag", {{"If-None-Match", "\"v1\""}}, "GET", 200},
      {"inm beats ims", {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", newer}}, "GET", 200},
      {"handler etag if-match", {{"If-Match", "\"v0\", \"v1\""}}, "GET", 200, {{"ETag", "\"v1\""}}},
      {"handler etag weak if-match", {{"If-Match", "W/\"v1\""}}, "GET", 412, {{"ETag", "\"v1\""}}},
      {"handler etag inm weak", {{"If-None-Match", "W/\"v1\""}}, "GET", 304, {{"ETag", "\"v1\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve(path, c.headers, c.method, "/f", c.preset);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.method == "HEAD" ? "" : kAlphabet);
    } else {
      // Neither 304 nor 412 carries a body, not even an error text.
      EXPECT_EQ(a.body, "");
    }
    if (c.status == 304) {
      EXPECT_FALSE(a.header.has("Content-Type"));
      EXPECT_FALSE(a.header.has("Content-Length"));
      // Kept only while there is no entity tag to validate with.
      EXPECT_EQ(a.header.has("Last-Modified"), c.preset.empty());
    }
  }
}

// ---- Ranges ----

struct RangeCase {
  std::string range;
  int status;
  // For a 416 row this is the error text rather than bytes of the file.
  std::string body;
  std::string contentRange;  // empty: none expected
};

TEST_F(FilesTest, SingleAndRejectedRanges) {
  std::string path = put("a.txt", kAlphabet);
  const std::string overlapFail = "invalid range: failed to overlap\n";
  const std::string invalid = "invalid range\n";
  // Ends are inclusive and cut to the file: "-3" starts at 26 - 3 = 23 and gives 23-25, and
  // "24-1000" gives 24-25. Well-formed ranges that all start past the end get the overlap message,
  // malformed ones the other. 9223372036854775807 is the largest signed 64-bit value and still
  // parses; the 20-digit numbers do not fit and count as malformed. "0-20,5-25" asks for 21 + 21 =
  // 42 bytes, more than the 26 there are, so the whole file goes out with status 200.
  const std::vector<RangeCase> cases = {
      {"bytes=0-4", 206, "abcde", "bytes 0-4/26"},
      {"bytes=-3", 206, "xyz", "bytes 23-25/26"},
      {"bytes=20-", 206, "uvwxyz", "bytes 20-25/26"},
      {"bytes=24-1000", 206, "yz", "bytes 24-25/26"},
      {"bytes=25-25", 206, "z", "bytes 25-25/26"},
      {"bytes=-1000", 206, kAlphabet, "bytes 0-25/26"},
      {"bytes= 1 - 2 ,", 206, "bc", "bytes 1-2/26"},
      {"bytes=0-1,30-40", 206, "ab", "bytes 0-1/26"},  // the part past the end is dropped
      {"bytes=26-", 416, overlapFail, "bytes */26"},
      {"bytes=26-30,100-", 416, overlapFail, "bytes */26"},
      {"bytes=-0", 416, overlapFail, "bytes */26"},
      {"bytes=a-b", 416, invalid, "bytes */26"},
      {"bytes=5-2", 416, invalid, "bytes */26"},
      {"bytes=1", 416, invalid, "bytes */26"},
      {"bytes=", 200, kAlphabet, ""},  // no range in the list at all
      {"bytes=--1", 416, invalid, "bytes */26"},
      {"bytes=+1-2", 416, invalid, "bytes */26"},
      {"bytes=0-1,x", 416, invalid, "bytes */26"},
      {"items=0-1", 416, invalid, "bytes */26"},
      {"Bytes=0-1", 416, invalid, "bytes */26"},
      {"bytes=99999999999999999999-", 416, invalid, "bytes */26"},
      {"bytes=0-99999999999999999999", 416, invalid, "bytes */26"},
      {"bytes=-99999999999999999999", 416, invalid, "bytes */26"},
      {"bytes=0-9223372036854775807", 206, kAlphabet, "bytes 0-25/26"},
      {"bytes=9223372036854775807-", 416, overlapFail, "bytes */26"},
      // Adding up to more than the file: the whole file, as a plain answer.
      {"bytes=0-20,5-25", 200, kAlphabet, ""},
      {"bytes=0-,0-", 200, kAlphabet, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = serve(path, {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // An absent field reads as empty, so the rows that expect no Content-Range go through the same
    // comparison.
    EXPECT_EQ(a.header.get("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_EQ(a.header.get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(a.header.get("Accept-Ranges"), "bytes");
    }
  }
}

// For other methods the Range field is not even parsed for errors: "bogus" would get 416 on a GET,
// but a PUT is answered with 200.
TEST_F(FilesTest, RangeOnlyForGetAndHead) {
  std::string path = put("a.txt", kAlphabet);
  Answer a = serve(path, {{"Range", "bytes=0-1"}}, "POST");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kAlphabet);
  a = serve(path, {{"Range", "bogus"}}, "PUT");
  EXPECT_EQ(a.status, 200);
}

TEST_F(FilesTest, EmptyFile) {
  std::string path = put("e.bin", "");
  Answer a = serve(path);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header.get("Content-Length"), "0");
  // Ranges that cannot overlap nothing are ignored; malformed ones are still refused.
  a = serve(path, {{"Range", "bytes=0-"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.get("Content-Length"), "0");
  EXPECT_FALSE(a.header.has("Content-Range"));
  // Syntax is checked even when there is nothing to select from, and the refusal reports a total
  // of 0.
  a = serve(path, {{"Range", "bytes=x"}});
  EXPECT_EQ(a.status, 416);
  EXPECT_EQ(a.header.get("Content-Range"), "bytes */0");
}

// One part of a multipart answer: its own header fields and the file bytes that follow them.
struct Part {
  Header header;
  std::string data;
};

// Splits a multipart/byteranges body; fails the test on any framing error.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  // The function returns a value, so the ASSERT macros, which return void, cannot be used here; a
  // framing error is recorded with ADD_FAILURE and the parts read so far are returned.
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = 0;
  // The first delimiter stands at the very start of the body, without the line end that comes
  // before the later ones.
  EXPECT_EQ(body.compare(0, delim.size(), delim), 0);
  pos = delim.size();
  while (true) {
    // At the top of each pass pos is just behind a delimiter. Two dashes there mark the closing
    // one, and its line end must be the last bytes of the body.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) {
      ADD_FAILURE() << "no line end after delimiter at " << pos;
      return parts;
    }
    pos += 2;
    Part p;
    // Header lines run until an empty line, seen here as a line end right at pos.
    while (body.compare(pos, 2, "\r\n") != 0) {
      std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) {
        ADD_FAILURE() << "unterminated part header";
        return parts;
      }
      std::string line = body.substr(pos, eol - pos);
      std::size_t colon = line.find(": ");
      p.header.add(line.substr(0, colon), line.substr(colon + 2));
      pos = eol + 2;
    }
    // Steps over the empty line, so that pos is at the first data byte.
    pos += 2;
    // The line end before a delimiter belongs to the delimiter, not to the data. Searching for
    // both together lets the data contain line ends of its own.
    std::size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) {
      ADD_FAILURE() << "no delimiter after part data";
      return parts;
    }
    p.data = body.substr(pos, next - pos);
    parts.push_back(std::move(p));
    // Skips the two bytes of the line end and the delimiter, which restores the position the top
    // of the loop relies on.
    pos = next + 2 + delim.size();
  }
}

TEST_F(FilesTest, MultipleRangesAsMultipart) {
  std::string path = put("a.css", kAlphabet);
  // Four ranges, three parts: "-2" becomes 24-25, and "40-50" lies past the end and is dropped
  // without failing the others. The space after the first comma is allowed.
  Answer a = serve(path, {{"Range", "bytes=0-1, 4-6,-2,40-50"}});
  ASSERT_EQ(a.status, 206);
  // With several ranges each part states its own; one on the answer as a whole would describe none
  // of them.
  EXPECT_FALSE(a.header.has("Content-Range"));
  std::string ctype(a.header.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(ctype.rfind(prefix, 0), 0u) << ctype;
  std::string boundary = ctype.substr(prefix.size());
  EXPECT_GE(boundary.size(), 30u);
  // The length counts delimiters and part headers as well as the file bytes.
  EXPECT_EQ(a.header.get("Content-Length"), std::to_string(a.body.size()));

  auto parts = parseMultipart(a.body, boundary);
  // Has to stop the test on a mismatch, since the loop below indexes parts by the size of want.
  ASSERT_EQ(parts.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"bytes 0-1/26", "ab"}, {"bytes 4-6/26", "efg"}, {"bytes 24-25/26", "yz"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(parts[i].header.get("Content-Range"), want[i].first);
    // The file's own type moves into the parts, because the answer's Content-Type is taken by the
    // multipart type.
    EXPECT_EQ(parts[i].header.get("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(parts[i].data, want[i].second);
  }
  // The file bytes travel as file segments between the text ones.
  int fileSegments = 0;
  for (const auto& s : a.segments)
    fileSegments += s.fd ? 1 : 0;
  EXPECT_EQ(fileSegments, 3);

  // A fresh boundary for each answer.
  Answer b = serve(path, {{"Range", "bytes=0-1,4-6"}});
  // Both answers are multipart, so their Content-Type values can differ only in the boundary.
  EXPECT_NE(b.header.get("Content-Type"), a.header.get("Content-Type"));
}

TEST_F(FilesTest, ManyRangesAreCapped) {
  std::string content(1000, 'x');
  std::string path = put("big.txt", content);
  // Builds n one-byte ranges at even offsets, "0-0,2-2,4-4," and so on, which neither touch nor
  // overlap. The trailing comma is accepted, as in the single-range table.
  auto rangesOf = [](int n) {
    std::string s = "bytes=";
    for (int i = 0; i < n; ++i)
      s += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
    return s;
  };
  // The last of 256 ranges is 510-510, and together they ask for 256 of the 1000 bytes, so neither
  // the file's end nor the rule for oversized sums comes into play.
  Answer a = serve(path, {{"Range", rangesOf(256)}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.header.get("Content-Length"), std::to_string(a.body.size()));
  // The added range, 512-512, is still inside the file, so only the count can be the reason for
  // the refusal.
  a = serve(path, {{"Range", rangesOf(257)}});
  EXPECT_EQ(a.status, 416);
  EXPECT_EQ(a.header.get("Content-Range"), "bytes */1000");
  // A hostile header of thousands of tiny ranges is cheap to refuse.
  a = serve(path, {{"Range", rangesOf(100000)}});
  EXPECT_EQ(a.status, 416);
}

// A request for bytes 0-2 with an If-Range value: 206 when the value matches the file, 200 with
// the whole file when it does not.
struct IfRangeCase {
  std::string name;
  std::string ifRange;
  int status;
  Headers preset = {};
};

TEST_F(FilesTest, IfRange) {
  std::string path = put("a.txt", kAlphabet);
  setMtime(path, kMtime, 250'000'000);
  // A date must be equal, to the second: unlike with If-Modified-Since, a newer one does not do. A
  // weak tag fails even against an identical one, since joining byte ranges needs a strong
  // validator.
  const std::vector<IfRangeCase> cases = {
      {"date equal", kMtimeText, 206},
      {"date older", "Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"date newer", "Tue, 14 Nov 2023 22:13:21 GMT", 200},
      {"garbage", "not a date", 200},
      {"etag without ours", "\"v1\"", 200},
      {"etag matching ours", "\"v1\"", 206, {{"ETag", "\"v1\""}}},
      {"weak etag never matches", "W/\"v1\"", 200, {{"ETag", "W/\"v1\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a =
        serve(path, {{"Range", "bytes=0-2"}, {"If-Range", c.ifRange}}, "GET", "/f", c.preset);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.status == 206 ? "abc" : kAlphabet);
  }
}

// ---- HEAD ----

TEST_F(FilesTest, HeadHasTheHeaderOfGetWithoutBody) {
  std::string path = put("a.txt", kAlphabet);
  // Covers the three shapes of answer: whole file, single range and multipart. The empty string
  // stands for a request without a Range field.
  for (const std::string range : {"", "bytes=0-4", "bytes=0-1,3-4"}) {
    SCOPED_TRACE(range);
    Headers h;
    if (!range.empty()) h.emplace_back("Range", range);
    Answer get = serve(path, h, "GET");
    Answer head = serve(path, h, "HEAD");
    EXPECT_EQ(head.status, get.status);
    EXPECT_TRUE(head.segments.empty());
    // Compared with the bytes GET really sent. For the multipart case the two answers have
    // different boundaries, so this also needs boundaries of constant length.
    EXPECT_EQ(head.header.get("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header.get("Content-Range"), get.header.get("Content-Range"));
    EXPECT_EQ(head.header.get("Accept-Ranges"), "bytes");
  }
}

// ---- Redirects and errors ----

TEST_F(FilesTest, IndexHtmlRedirectsBeforeOpening) {
  // No such file exists, so a 301 instead of a 404 shows that the redirect is decided from the URL
  // alone.
  Answer a = serve(dir_ + "/missing", {}, "GET", "/m/demo/index.html");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.header.get("Location"), "./");
  EXPECT_EQ(a.body, "");
  a = serve(put("index.html", "<p>"), {}, "GET", "/index.html?x=1&y");
  EXPECT_EQ(a.status, 301);
  // The query string is carried over to the redirect target unchanged.
  EXPECT_EQ(a.header.get("Location"), "./?x=1&y");
  // Only the URL path counts: the file's own name does not redirect.
  a = serve(put("index.html", "<p>"), {}, "GET", "/m/demo/");
  EXPECT_EQ(a.status, 200);
  // The last path segment has to be exactly index.html; merely ending in those letters is not
  // enough.
  a = serve(put("index.html", "<p>"), {}, "GET", "/m/demo/xindex.html");
  EXPECT_EQ(a.status, 200);
}

TEST_F(FilesTest, DotDotInTheUrlPathIsRefused) {
  // The dots are percent-encoded, so the check has to see the decoded path. The file itself
  // exists, which rules out a failed open as the cause.
  Answer a = serve(put("a.txt", "x"), {}, "GET", "/m/%2E%2E/a.txt");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "invalid URL path\n");
  // Two dots inside a longer name are not a parent directory and pass.
  a = serve(put("a..txt", "x"), {}, "GET", "/m/a..txt");
  EXPECT_EQ(a.status, 200);
}

TEST_F(FilesTest, MissingAndNonRegularFilesAre404) {
  std::string file = put("a.txt", "x");
  ::mkdir((dir_ + "/sub").c_str(), 0755);
  ::mkfifo((dir_ + "/pipe").c_str(), 0644);
  // file + "/below" uses a regular file as a directory, which fails with a different error than a
  // missing name but gets the same answer. Opening a FIFO for reading normally blocks until a
  // writer appears, so a blocking open would hang the test on the pipe.
  for (const std::string& path :
       {dir_ + "/missing.txt", file + "/below", dir_ + "/sub", dir_ + "/pipe"}) {
    SCOPED_TRACE(path);
    // The preset length is wrong for the 19-byte error text, so the error path must drop the field
    // rather than send it along.
    Answer a = serve(path, {}, "GET", "/f", {{"Content-Length", "99"}});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.header.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(a.header.has("Content-Length"));
    EXPECT_FALSE(a.header.has("Last-Modified"));
  }
}

TEST_F(FilesTest, UnreadableFileIs403) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: file permissions do not stop root from reading";
  }
  std::string path = put("secret.txt", "x");
  ::chmod(path.c_str(), 0);
  Answer a = serve(path);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "403 Forbidden\n");
}

TEST_F(FilesTest, OtherOpenErrorsAre500) {
  std::string loop = dir_ + "/loop";
  // A link that points to itself makes open fail with ELOOP, which means neither missing nor
  // forbidden and so falls to the general error.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  Answer a = serve(loop);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "500 Internal Server Error\n");
}

// ---- Large files ----

TEST_F(FilesTest, LargeFileIsOneFileSegment) {
  // 64 MiB, or 67108864 bytes.
  constexpr std::uint64_t kSize = 64ull << 20;
  std::string path = put("big.zzqx", "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSize)), 0);  // sparse: no disk use
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Overwrites the last three bytes in place, so the size stays kSize while the tail can be told
    // from the zeros before it.
    ASSERT_EQ(::pwrite(fd, "END", 3, kSize - 3), 3);
    ::close(fd);
  }
  // serveFile is called directly because the serve helper would read all 64 MiB into its body
  // string.
  Request r;
  r.method = "GET";
  ASSERT_TRUE(r.setTarget("/big.zzqx"));
  ResponseWriter w;
  serveFile(w, r, path);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(w.header().get("Content-Type"), "application/octet-stream");  // sniffed zeros
  ASSERT_EQ(w.body().size(), 1u);
  const auto& seg = w.body()[0];
  ASSERT_TRUE(seg.fd);
  EXPECT_TRUE(seg.text.empty());
  EXPECT_EQ(seg.offset, 0u);
  EXPECT_EQ(seg.length, kSize);
  // The descriptor outlives serveFile and reads the file's own bytes.
  ResponseWriter::Segment tail = seg;
  // The copied segment is narrowed to the last three bytes, so that the check reads those and not
  // the whole file.
  tail.offset = kSize - 3;
  tail.length = 3;
  EXPECT_EQ(readSegment(tail), "END");

  r.header.add("Range", "bytes=-3");
  // A fresh writer, since the first one already holds the whole-file answer; the request is reused
  // with the Range field added.
  ResponseWriter wr;
  serveFile(wr, r, path);
  EXPECT_EQ(wr.status(), 206);
  // With the numbers filled in: bytes 67108861-67108863/67108864.
  EXPECT_EQ(wr.header().get("Content-Range"), "bytes " + std::to_string(kSize - 3) + "-" +
                                                  std::to_string(kSize - 1) + "/" +
                                                  std::to_string(kSize));
  ASSERT_EQ(wr.body().size(), 1u);
  EXPECT_EQ(readSegment(wr.body()[0]), "END");
}

}  // namespace
}  // namespace lib::http::testing
