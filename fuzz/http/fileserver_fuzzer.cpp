// Range, conditional and Accept-Encoding headers against a small file. The input's lines fill, in
// order: flags (first byte: bit 0 HEAD, bit 1 an ETag set by the handler, bit 2 served with its
// precompressed copies, a fresh .br and a stale .gz), Range, If-Range, If-Modified-Since,
// If-Unmodified-Since, If-None-Match, If-Match, Accept-Encoding; an empty line leaves that header
// out. Every answer must be one serveFile can give for a readable file, with a body that stays
// inside the file it is sent from, adds up to Content-Length and matches Content-Range; only a
// whole answer is encoded, and only from the fresh copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "lib/http/fileserver.hpp"
#include "lib/http/http.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint64_t kFileSize = 1000;
constexpr std::uint64_t kCopySize = 300;
// Mon, 02 Jan 2006 15:04:05 GMT: the seeds' dates are around it.
constexpr std::time_t kModified = 1136214245;

void writeFile(const std::string& path, std::uint64_t size, std::time_t modified) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  std::string body;
  for (std::uint64_t i = 0; i < size; ++i)
    body += static_cast<char>('a' + i % 26);
  check(::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()));
  ::close(fd);
  timespec times[2] = {{modified, 0}, {modified, 0}};
  check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

const std::string& file() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && *dir != '\0'    ? dir
                                   : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                     : "/tmp") +
                       "/fileserver-fuzz-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    check(fd >= 0);
    ::close(fd);
    writeFile(tmpl, kFileSize, kModified);
    writeFile(tmpl + ".br", kCopySize, kModified + 10);
    writeFile(tmpl + ".gz", kCopySize, kModified - 10);
    // Each run is one process, so the files go when it ends.
    static std::string cleanupPath = tmpl;
    std::atexit([] {
      ::unlink(cleanupPath.c_str());
      ::unlink((cleanupPath + ".br").c_str());
      ::unlink((cleanupPath + ".gz").c_str());
    });
    return tmpl;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr const char* kHeaders[] = {
      "Range",         "If-Range", "If-Modified-Since", "If-Unmodified-Since",
      "If-None-Match", "If-Match", "Accept-Encoding"};

  std::string_view flags = input.substr(0, input.find('\n'));
  bool head = !flags.empty() && (flags[0] & 1) != 0;
  bool etag = !flags.empty() && (flags[0] & 2) != 0;
  bool copies = !flags.empty() && (flags[0] & 4) != 0;

  lib::http::Request r;
  r.method = head ? "HEAD" : "GET";
  check(r.setTarget("/assets/app.js"));
  std::size_t start = flags.size() + 1;
  for (const char* name : kHeaders) {
    if (start > input.size()) break;
    std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    if (nl > start) r.header.add(name, input.substr(start, nl - start));
    start = nl + 1;
  }

  lib::http::ResponseWriter w;
  if (etag) w.header().set("ETag", "\"v1\"");
  lib::http::Precompressed sent;
  if (copies) {
    int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0);
    sent = lib::http::servePrecompressed(w, r, file(), fd, [](std::string_view suffix) {
      return ::open((file() + std::string(suffix)).c_str(), O_RDONLY | O_CLOEXEC);
    });
  } else {
    lib::http::serveFile(w, r, file());
  }

  int status = w.status();
  check(status == 200 || status == 206 || status == 304 || status == 412 || status == 416);
  check(sent.coding.empty() || sent.coding == "br");
  std::string_view coding = w.header().get("Content-Encoding");
  check(coding.empty() || (status == 200 && coding == sent.coding));
  if (!sent.coding.empty()) {
    check(w.header().get("Vary") == "Accept-Encoding" && !w.header().has("Content-Range"));
  }
  // The bytes sent are the copy's when the answer is about it.
  std::uint64_t sentSize = sent.coding.empty() ? kFileSize : kCopySize;
  std::uint64_t fileBytes = 0;
  for (const auto& seg : w.body()) {
    if (seg.fd) {
      check(seg.offset < sentSize && seg.length > 0 && seg.length <= sentSize - seg.offset);
      fileBytes += seg.length;
    }
  }
  // A HEAD answer carries no file; an error text the server drops itself.
  if (head) check(fileBytes == 0 && (status == 416 || w.body().empty()));
  if (status == 304) check(w.body().empty());
  if (status == 304) check(!w.header().has("Content-Length"));
  if (status == 200 && !head) check(fileBytes == sentSize);
  if (status == 206 && !head) check(fileBytes > 0);
  if (status == 206 || status == 200) {
    std::string_view length = w.header().get("Content-Length");
    check(!length.empty());
    if (!head) check(length == std::to_string(w.bodySize()));
  }
  if (status == 206 && !head && w.body().size() == 1) {
    const auto& seg = w.body().front();
    check(w.header().get("Content-Range") == "bytes " + std::to_string(seg.offset) + "-" +
                                                 std::to_string(seg.offset + seg.length - 1) +
                                                 "/1000");
  }
  if (status == 416) check(w.header().get("Content-Range") == "bytes */1000");
  return 0;
}
