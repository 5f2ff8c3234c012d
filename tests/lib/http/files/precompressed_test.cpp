// servePrecompressed: which form of a file goes out for which Accept-Encoding, and the header
// that goes with it.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "files_fixture.hpp"
#include "lib/http/fileserver.hpp"
#include "lib/http/http_date.hpp"

namespace lib::http::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::time_t kFileTime = 1700000000;
constexpr std::time_t kCopyTime = kFileTime + 60;
const std::string kFileBody = "the file itself, uncompressed";
const std::string kBrBody = "br bytes";
const std::string kGzBody = "gzip bytes, longer";

std::string dateText(std::time_t t) {
  return httpDate(std::chrono::system_clock::from_time_t(t));
}

class PrecompressedTest : public FilesTest {
 protected:
  struct Served {
    Answer answer;
    Precompressed sent;
    std::vector<std::string> looked;  // suffixes the opener was asked for, in order
  };

  // The file name, with the copies named (".br", ".gz") a minute newer.
  std::string layout(const std::string& name, std::initializer_list<const char*> copies) {
    std::string path = put(name, kFileBody);
    setMtime(path, kFileTime);
    for (const char* suffix : copies) {
      std::string copy = put(name + suffix, std::string(suffix) == ".br" ? kBrBody : kGzBody);
      setMtime(copy, kCopyTime);
    }
    return path;
  }

  static Served serve(const std::string& path, const Headers& headers,
                      const std::string& method = "GET", const Headers& preset = {}) {
    Request r;
    r.method = method;
    EXPECT_TRUE(r.setTarget("/f"));
    for (const auto& [k, v] : headers)
      r.header.add(k, v);
    ResponseWriter w;
    for (const auto& [k, v] : preset)
      w.header().set(k, v);
    Served out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    out.sent = servePrecompressed(w, r, path, fd, [&](std::string_view suffix) {
      out.looked.emplace_back(suffix);
      return ::open((path + std::string(suffix)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    });
    out.answer.status = w.status();
    out.answer.header = w.header();
    for (const auto& s : w.body())
      out.answer.body += readSegment(s);
    return out;
  }
};

TEST_F(PrecompressedTest, FormChosenByAcceptEncoding) {
  std::string path = layout("app.wasm", {".br", ".gz"});
  const std::string copyDate = dateText(kCopyTime);
  const std::string fileDate = dateText(kFileTime);
  struct Case {
    const char* name;
    Headers request;
    const char* method;
    int status;
    const char* coding;  // "": the file itself
    std::string body;
    bool vary;
    std::vector<std::string> looked;
  };
  const Case cases[] = {
      {"br", {{"Accept-Encoding", "br"}}, "GET", 200, "br", kBrBody, true, {".br"}},
      {"br first whatever the weights",
       {{"Accept-Encoding", "gzip;q=1, br;q=0.1"}},
       "GET",
       200,
       "br",
       kBrBody,
       true,
       {".br"}},
      {"gzip", {{"Accept-Encoding", "gzip, deflate"}}, "GET", 200, "gzip", kGzBody, true, {".gz"}},
      {"br refused",
       {{"Accept-Encoding", "br;q=0, gzip"}},
       "GET",
       200,
       "gzip",
       kGzBody,
       true,
       {".br", ".gz"}},
      {"any", {{"Accept-Encoding", "*"}}, "GET", 200, "br", kBrBody, true, {".br"}},
      {"any refused but gzip",
       {{"Accept-Encoding", "*;q=0, gzip"}},
       "GET",
       200,
       "gzip",
       kGzBody,
       true,
       {".br", ".gz"}},
      {"no field", {}, "GET", 200, "", kFileBody, false, {}},
      {"other codings only",
       {{"Accept-Encoding", "deflate, identity"}},
       "GET",
       200,
       "",
       kFileBody,
       false,
       {}},
      // No 406 for a static file: identity goes out all the same.
      {"identity refused",
       {{"Accept-Encoding", "identity;q=0"}},
       "GET",
       200,
       "",
       kFileBody,
       false,
       {}},
      // The file has a copy the answer passed over: it varies all the same.
      {"every copy refused",
       {{"Accept-Encoding", "br;q=0, gzip;q=0"}},
       "GET",
       200,
       "",
       kFileBody,
       true,
       {".br", ".gz"}},
      {"HEAD", {{"Accept-Encoding", "br"}}, "HEAD", 200, "br", "", true, {".br"}},
      {"range",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=4-7"}},
       "GET",
       206,
       "",
       "file",
       true,
       {".br"}},
      // A date cannot tell which form the client holds the start of: the whole file.
      {"range if the date matches",
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=4-7"}, {"If-Range", fileDate}},
       "GET",
       200,
       "",
       kFileBody,
       true,
       {".gz"}},
      {"range, br refused, if the date matches",
       {{"Accept-Encoding", "br;q=0"}, {"Range", "bytes=4-7"}, {"If-Range", fileDate}},
       "GET",
       206,
       "",
       "file",
       true,
       {".br"}},
      // Validators are the copy's.
      {"not modified since the copy",
       {{"Accept-Encoding", "br"}, {"If-Modified-Since", copyDate}},
       "GET",
       304,
       "br",
       "",
       true,
       {".br"}},
      {"modified since the file",
       {{"Accept-Encoding", "br"}, {"If-Modified-Since", fileDate}},
       "GET",
       200,
       "br",
       kBrBody,
       true,
       {".br"}},
      {"unmodified since the file",
       {{"Accept-Encoding", "br"}, {"If-Unmodified-Since", fileDate}},
       "GET",
       412,
       "br",
       "",
       true,
       {".br"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serve(path, c.request, c.method);
    const Header& h = s.answer.header;
    EXPECT_EQ(s.answer.status, c.status);
    EXPECT_EQ(s.sent.coding, c.coding);
    EXPECT_EQ(h.get("Content-Encoding"), c.status == 200 ? c.coding : "");
    EXPECT_EQ(s.answer.body, c.body);
    EXPECT_EQ(h.values("Vary"), c.vary ? std::vector<std::string_view>{"Accept-Encoding"}
                                       : std::vector<std::string_view>{});
    EXPECT_EQ(s.looked, c.looked);
    EXPECT_EQ(s.sent.staleSuffix, "");
    bool encoded = std::string(c.coding) != "";
    EXPECT_EQ(h.get("Last-Modified"), encoded ? copyDate : fileDate);
    if (c.status == 200) {
      EXPECT_EQ(h.get("Content-Type"), "application/wasm");
      std::size_t size =
          encoded ? (c.coding == std::string("br") ? kBrBody : kGzBody).size() : kFileBody.size();
      EXPECT_EQ(h.get("Content-Length"), std::to_string(size));
      // The copy's bytes are never sent in ranges.
      EXPECT_EQ(h.get("Accept-Ranges"), encoded ? "" : "bytes");
    }
    if (c.status == 206) {
      EXPECT_EQ(h.get("Content-Range"), "bytes 4-7/" + std::to_string(kFileBody.size()));
    }
  }
}

TEST_F(PrecompressedTest, OnlyAUsableCopyIsSent) {
  const Headers both = {{"Accept-Encoding", "br, gzip"}};
  // A copy from the same second as the file counts: gzip -k gives it the file's time, brotli -k
  // the file's time less the fraction of a second.
  {
    std::string path = layout("a.wasm", {".br"});
    setMtime(path, kFileTime, 999'999'999);
    setMtime(path + ".br", kFileTime);
    Served s = serve(path, both);
    EXPECT_EQ(s.sent.coding, "br");
    EXPECT_EQ(s.answer.body, kBrBody);
    EXPECT_EQ(s.sent.staleSuffix, "");
  }
  // From an earlier second: passed over for the next, or for the file itself.
  {
    std::string path = layout("b.wasm", {".br", ".gz"});
    setMtime(path, kFileTime);
    setMtime(path + ".br", kFileTime - 1, 999'999'999);
    Served s = serve(path, both);
    EXPECT_EQ(s.sent.coding, "gzip");
    EXPECT_EQ(s.sent.staleSuffix, ".br");
    EXPECT_EQ(s.answer.body, kGzBody);

    setMtime(path + ".gz", kFileTime - 1);
    s = serve(path, both);
    EXPECT_EQ(s.sent.coding, "");
    EXPECT_NE(s.sent.staleSuffix, "");
    EXPECT_EQ(s.answer.body, kFileBody);
    EXPECT_FALSE(s.answer.header.has("Vary")) << "a stale copy is no form of the file";
    EXPECT_EQ(s.looked, (std::vector<std::string>{".br", ".gz"}));
  }
  // Missing, or no regular file: the next.
  {
    std::string path = layout("c.wasm", {".gz"});
    std::filesystem::create_directory(path + ".br");
    Served s = serve(path, both);
    EXPECT_EQ(s.sent.coding, "gzip");
    EXPECT_EQ(s.looked, (std::vector<std::string>{".br", ".gz"}));
    std::filesystem::remove(path + ".gz");
    s = serve(path, both);
    EXPECT_EQ(s.sent.coding, "");
    EXPECT_FALSE(s.answer.header.has("Vary"));
  }
}

TEST_F(PrecompressedTest, ACopyAskedForByNameIsAFileLikeAnyOther) {
  std::string path = layout("app.wasm", {".br"});
  put("app.wasm.br.gz", "never looked for");
  Served s = serve(path + ".br", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(s.answer.status, 200);
  EXPECT_EQ(s.answer.body, kBrBody);
  EXPECT_FALSE(s.answer.header.has("Content-Encoding"));
  EXPECT_FALSE(s.answer.header.has("Vary"));
  EXPECT_TRUE(s.looked.empty());

  // Nor is an answer the handler encodes itself encoded twice.
  s = serve(path, {{"Accept-Encoding", "br"}}, "GET", {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(s.answer.body, kFileBody);
  EXPECT_TRUE(s.looked.empty());
}

// The type is the file's, sniffed from its own bytes when its name does not tell, never the
// copy's.
TEST_F(PrecompressedTest, TypeIsTheFilesOwn) {
  std::string path = put("page", "<!DOCTYPE html><p>hello</p>");
  put("page.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  Served s = serve(path, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(s.sent.coding, "gzip");
  EXPECT_EQ(s.answer.header.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(s.answer.header.get("Content-Length"), "8");
}

// Two forms of one file must not share a strong validator: the handler's ETag gains the coding.
TEST_F(PrecompressedTest, HandlersETagIsMadeTheCopysOwn) {
  std::string path = layout("app.wasm", {".br"});
  const Headers br = {{"Accept-Encoding", "br"}};
  Served s = serve(path, br, "GET", {{"ETag", "\"v1\""}});
  EXPECT_EQ(s.answer.header.get("ETag"), "\"v1-br\"");
  s = serve(path, br, "GET", {{"ETag", "W/\"v1\""}});
  EXPECT_EQ(s.answer.header.get("ETag"), "W/\"v1-br\"");

  Headers inm = br;
  inm.emplace_back("If-None-Match", "\"v1-br\"");
  s = serve(path, inm, "GET", {{"ETag", "\"v1\""}});
  EXPECT_EQ(s.answer.status, 304);
  EXPECT_EQ(s.answer.header.get("Vary"), "Accept-Encoding");
  // The file's own tag names the other form.
  inm.back().second = "\"v1\"";
  s = serve(path, inm, "GET", {{"ETag", "\"v1\""}});
  EXPECT_EQ(s.answer.status, 200);
  EXPECT_EQ(s.answer.body, kBrBody);
  s = serve(path, {{"If-None-Match", "\"v1\""}}, "GET", {{"ETag", "\"v1\""}});
  EXPECT_EQ(s.answer.status, 304);
}

}  // namespace
}  // namespace lib::http::testing
