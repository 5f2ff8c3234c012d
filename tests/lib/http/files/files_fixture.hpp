#pragma once

// A temporary directory of test files and a way to run serveFile on them and read the answer
// back, file segments included.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/fileserver.hpp"
#include "lib/http/http.hpp"

namespace lib::http::testing {

struct Answer {
  int status = 0;
  Header header;
  std::string body;  // text and file segments joined
  std::vector<ResponseWriter::Segment> segments;
};

inline std::string readSegment(const ResponseWriter::Segment& s) {
  if (!s.fd) return s.text;
  std::string out(static_cast<std::size_t>(s.length), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n =
        ::pread(*s.fd, out.data() + got, out.size() - got, static_cast<off_t>(s.offset + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "serve-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string put(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Modification time in whole seconds plus nanos.
  static void setMtime(const std::string& path, std::time_t sec, long nsec = 0) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Answers request method urlPath for the file at path, with the given request headers and
  // header fields the handler set beforehand.
  static Answer serve(const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string method = "GET", std::string urlPath = "/f",
                      std::vector<std::pair<std::string, std::string>> preset = {}) {
    Request r;
    r.method = std::move(method);
    EXPECT_TRUE(r.setTarget(urlPath));
    for (auto& [k, v] : headers)
      r.header.add(k, v);
    ResponseWriter w;
    for (auto& [k, v] : preset)
      w.header().set(k, v);
    serveFile(w, r, path);
    Answer a;
    a.status = w.status();
    a.header = w.header();
    a.segments = w.body();
    for (const auto& s : w.body())
      a.body += readSegment(s);
    return a;
  }

  std::string dir_;
};

}  // namespace lib::http::testing
