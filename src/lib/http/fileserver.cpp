// The file server: preconditions, ranges, multipart bodies and precompressed copies, the body
// sent from the descriptor. Any thread.
#include "lib/http/fileserver.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "lib/http/accept_encoding.hpp"
#include "lib/http/http_date.hpp"
#include "lib/http/mime.hpp"
#include "lib/http/sniff.hpp"
#include "lib/http/token.hpp"
#include "lib/os/unique_fd.hpp"

namespace lib::http {

namespace {

// More range specs than any real client sends; a longer list is refused as invalid so that a
// request cannot make us lay out a body of countless tiny parts.
constexpr std::size_t kMaxRanges = 256;

enum class Cond { None, True, False };

bool isGetOrHead(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// The modification time at the precision of the Last-Modified header.
struct ModTime {
  bool zero = true;  // unknown (the epoch counts as unknown)
  std::int64_t sec = 0;
};

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// A syntactically valid entity tag at the start of s, and what follows it; empty if none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimWhite(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// The handler may have set an ETag; without one only "*" matches.
Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  std::string_view im = r.header.get("If-Match");
  if (im.empty()) return Cond::None;
  std::string_view etag = w.header().get("ETag");
  for (;;) {
    im = trimWhite(im);
    if (im.empty()) break;
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im[0] == '*') return Cond::True;
    auto [tag, rest] = scanETag(im);
    if (tag.empty()) break;
    if (strongMatch(tag, etag)) return Cond::True;
    im = rest;
  }
  return Cond::False;
}

Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string_view inm = r.header.get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string_view etag = w.header().get("ETag");
  for (;;) {
    inm = trimWhite(inm);
    if (inm.empty()) break;
    if (inm[0] == ',') {
      inm.remove_prefix(1);
      continue;
    }
    if (inm[0] == '*') return Cond::False;
    auto [tag, rest] = scanETag(inm);
    if (tag.empty()) break;
    if (weakMatch(tag, etag)) return Cond::False;
    inm = rest;
  }
  return Cond::True;
}

// True: modified no later than the date given; garbage dates leave the condition out.
Cond checkNotAfter(std::string_view date, const ModTime& mod) {
  if (date.empty() || mod.zero) return Cond::None;
  auto t = parseHTTPDate(date);
  if (!t) return Cond::None;
  return mod.sec <= unixSeconds(*t) ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request& r, const ModTime& mod) {
  if (!isGetOrHead(r)) return Cond::None;
  switch (checkNotAfter(r.header.get("If-Modified-Since"), mod)) {
    case Cond::None:
      return Cond::None;
    case Cond::True:
      return Cond::False;
    case Cond::False:
      return Cond::True;
  }
  return Cond::None;
}

Cond checkIfRange(ResponseWriter& w, const Request& r, const ModTime& mod) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string_view ir = r.header.get("If-Range");
  if (ir.empty()) return Cond::None;
  if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
    return strongMatch(tag, w.header().get("ETag")) ? Cond::True : Cond::False;
  }
  // Only an exact date match proves the client holds the same version.
  auto t = parseHTTPDate(ir);
  if (!t || mod.zero) return Cond::False;
  return unixSeconds(*t) == mod.sec ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  // Without a validator of its own, the client's cache still learns the date.
  if (!h.get("ETag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
}

// Conditional headers in the order HTTP prescribes. Returns the Range header still to honour,
// or nullopt when the answer is complete.
std::optional<std::string_view> checkPreconditions(ResponseWriter& w, const Request& r,
                                                   const ModTime& mod) {
  Cond c = checkIfMatch(w, r);
  if (c == Cond::None) c = checkNotAfter(r.header.get("If-Unmodified-Since"), mod);
  if (c == Cond::False) {
    w.writeHeader(412);
    return std::nullopt;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return std::nullopt;
    case Cond::None:
      if (checkIfModifiedSince(r, mod) == Cond::False) {
        writeNotModified(w);
        return std::nullopt;
      }
      break;
    case Cond::True:
      break;
  }
  // Ranges are defined for GET only (HEAD mirrors GET).
  if (!isGetOrHead(r)) return std::string_view{};
  std::string_view range = r.header.get("Range");
  if (!range.empty() && checkIfRange(w, r, mod) == Cond::False) range = {};
  return range;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  std::string contentRange(std::uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeError { None, Invalid, NoOverlap };

// Digits only, at most int64's range: anything else makes the whole header invalid.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Ranges of a "bytes=" header clipped to size. Specs starting past the end are dropped; when
// nothing is left the header fails to overlap.
RangeError parseRange(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::Invalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  std::size_t specs = 0;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view rangeText = trimWhite(s.substr(0, comma));
    if (!rangeText.empty()) {
      if (++specs > kMaxRanges) return RangeError::Invalid;
      std::size_t dash = rangeText.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view first = trimWhite(rangeText.substr(0, dash));
      std::string_view last = trimWhite(rangeText.substr(dash + 1));
      if (first.empty()) {
        // "-n": the last n bytes.
        auto n = parseNumber(last);
        if (!n) return RangeError::Invalid;
        if (*n == 0) {
          noOverlap = true;
        } else {
          std::uint64_t len = std::min(*n, size);
          if (len == 0) {
            noOverlap = true;
          } else {
            out.push_back({size - len, len});
          }
        }
      } else {
        auto start = parseNumber(first);
        if (!start) return RangeError::Invalid;
        if (*start >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          out.push_back({*start, size - *start});
        } else {
          auto end = parseNumber(last);
          if (!end || *start > *end) return RangeError::Invalid;
          std::uint64_t e = std::min(*end, size - 1);
          out.push_back({*start, e - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

std::string randomBoundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {
    std::random_device rd;
    for (auto& b : bytes)
      b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Up to kSniffLen bytes from the start, without moving the file position.
std::string readHead(int fd) {
  std::string buf(kSniffLen, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

std::string_view extension(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// Callers often build the file path from the URL; a ".." element there is refused outright.
bool containsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  while (!path.empty()) {
    std::size_t end = path.find_first_of("/\\");
    if (path.substr(0, end) == "..") return true;
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return false;
}

void openError(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      error(w, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      error(w, "403 Forbidden", 403);
      return;
    default:
      error(w, "500 Internal Server Error", 500);
  }
}

// Seconds within what system_clock can hold; a time beyond that counts as unknown.
ModTime modTime(const struct stat& st) {
  constexpr std::int64_t kLimit = 9'000'000'000;  // about 285 years either side of 1970
  std::int64_t sec = st.st_mtim.tv_sec;
  if ((sec == 0 && st.st_mtim.tv_nsec == 0) || sec > kLimit || sec < -kLimit) return {};
  return {.zero = false, .sec = sec};
}

}  // namespace

bool checkRequestPath(ResponseWriter& w, const Request& r) {
  if (containsDotDot(r.path)) {
    error(w, "invalid URL path", 400);
    return false;
  }
  if (r.path.ends_with("/index.html")) {
    // Relative, so the answer stays right behind a prefix-stripping router.
    std::string location = "./";
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.header().set("Location", location);
    w.writeHeader(301);
    return false;
  }
  return true;
}

namespace {

void serveFd(ResponseWriter& w, const Request& r, const std::string& path,
             std::shared_ptr<const int> fd);

}  // namespace

void serveFile(ResponseWriter& w, const Request& r, const std::string& path) {
  if (!checkRequestPath(w, r)) return;
  // O_NONBLOCK: opening a FIFO put in place of a file must not hang the worker.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    openError(w, errno);
    return;
  }
  serveFd(w, r, path, os::share(os::UniqueFd(raw)));
}

void serveOpenFile(ResponseWriter& w, const Request& r, const std::string& path, int fd) {
  auto owned = os::share(os::UniqueFd(fd));
  if (!checkRequestPath(w, r)) return;
  serveFd(w, r, path, std::move(owned));
}

namespace {

// Which form of the file named path an answer sends.
struct Form {
  // The content coding of the body, which is then a copy of the file kept in it; empty: the
  // file itself.
  std::string_view coding;
  int fileFd = -1;     // with a coding: the file itself, for its type when that is sniffed
  bool whole = false;  // any Range is ignored
};

// The answer for the regular file open as fd, st its status, sent as form says.
void serveStat(ResponseWriter& w, const Request& r, const std::string& path,
               std::shared_ptr<const int> fd, const struct stat& st, const Form& form) {
  bool encoded = !form.coding.empty();
  auto size = static_cast<std::uint64_t>(st.st_size);
  ModTime mod = modTime(st);

  if (!mod.zero) {
    w.header().set("Last-Modified",
                   httpDate(std::chrono::system_clock::time_point(std::chrono::seconds(mod.sec))));
  }
  auto rangeHeader = checkPreconditions(w, r, mod);
  if (!rangeHeader) return;

  // A Content-Type set by the handler, even an empty one, is kept as is.
  std::string ctype;
  if (w.header().has("Content-Type")) {
    ctype = std::string(w.header().get("Content-Type"));
  } else {
    ctype = typeByExtension(extension(path));
    if (ctype.empty())
      ctype = std::string(detectContentType(readHead(encoded ? form.fileFd : *fd)));
    w.header().set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  // Ranges name bytes of the file, not of an encoding of it.
  if (!rangeHeader->empty() && !encoded && !form.whole) {
    switch (parseRange(*rangeHeader, size, ranges)) {
      case RangeError::None:
        break;
      case RangeError::NoOverlap:
        // Clients that add a Range to every request still get an empty file.
        if (size == 0) break;
        w.header().set("Content-Range", "bytes */" + std::to_string(size));
        error(w, "invalid range: failed to overlap", 416);
        return;
      case RangeError::Invalid:
        w.header().set("Content-Range", "bytes */" + std::to_string(size));
        error(w, "invalid range", 416);
        return;
    }
  }
  // Ranges adding up to more than the file are a broken client or an attack: send it once.
  std::uint64_t sum = 0;
  for (const auto& ra : ranges) {
    sum += ra.length;  // each length is at most size, so this stays far from overflow
    if (sum > size) {
      ranges.clear();
      break;
    }
  }

  int status = 200;
  std::uint64_t sendSize = size;
  // Multipart bodies: the text before each part (and the closing delimiter last).
  std::vector<std::string> partHeads;
  if (ranges.size() == 1) {
    status = 206;
    sendSize = ranges[0].length;
    w.header().set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = randomBoundary();
    sendSize = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary;
      head += "\r\nContent-Range: " + ranges[i].contentRange(size);
      head += "\r\nContent-Type: " + ctype + "\r\n\r\n";
      sendSize += head.size() + ranges[i].length;
      partHeads.push_back(std::move(head));
    }
    partHeads.push_back("\r\n--" + boundary + "--\r\n");
    sendSize += partHeads.back().size();
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  // An encoding wrapper changes the length; let the server count what is written.
  if (encoded) {
    // Its bytes are never sent in ranges: no Accept-Ranges.
    w.header().set("Content-Encoding", form.coding);
    w.header().set("Content-Length", std::to_string(sendSize));
  } else {
    w.header().set("Accept-Ranges", "bytes");
    if (w.header().get("Content-Encoding").empty()) {
      w.header().set("Content-Length", std::to_string(sendSize));
    }
  }
  w.writeHeader(status);
  if (r.method == "HEAD") return;

  if (ranges.empty()) {
    w.writeFile(fd, 0, size);
  } else if (ranges.size() == 1) {
    w.writeFile(fd, ranges[0].start, ranges[0].length);
  } else {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      w.write(partHeads[i]);
      w.writeFile(fd, ranges[i].start, ranges[i].length);
    }
    w.write(partHeads.back());
  }
}

void serveFd(ResponseWriter& w, const Request& r, const std::string& path,
             std::shared_ptr<const int> fd) {
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    openError(w, errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    error(w, "404 page not found", 404);
    return;
  }
  serveStat(w, r, path, std::move(fd), st, Form{});
}

// Modified in an earlier second: brotli -k gives its copy the file's time without the fraction
// of a second, which must not make the copy stale.
bool olderThan(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
}

bool isCopyName(std::string_view path) {
  for (const auto& c : kStoredCodings)
    if (path.ends_with(c.suffix)) return true;
  return false;
}

// The handler's ETag for the file, made the encoded form's own: "v1" becomes "v1-br". Two
// encodings of one file are two representations, and a validator must tell them apart.
void tagETag(ResponseWriter& w, std::string_view coding) {
  std::string etag(w.header().get("ETag"));
  if (etag.empty()) return;
  if (auto [tag, rest] = scanETag(etag); tag.size() == etag.size()) {
    etag.insert(etag.size() - 1, "-" + std::string(coding));
    w.header().set("ETag", etag);
  } else {
    w.header().del("ETag");
  }
}

}  // namespace

Precompressed servePrecompressed(ResponseWriter& w, const Request& r, const std::string& path,
                                 int fd, const OpenCopy& openCopy) {
  auto owned = os::share(os::UniqueFd(fd));
  if (!checkRequestPath(w, r)) return {};
  // From the request alone, before any system call: which copies the answer could depend on.
  constexpr std::size_t kCount = std::size(kStoredCodings);
  Acceptance wanted[kCount];
  bool look = false;
  if (isGetOrHead(r) && !w.header().has("Content-Encoding") && !isCopyName(path)) {
    for (std::size_t i = 0; i < kCount; ++i) {
      wanted[i] = acceptance(r.header, kStoredCodings[i].coding);
      look = look || wanted[i].named;
    }
  }
  if (!look) {
    serveFd(w, r, path, std::move(owned));
    return {};
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    openError(w, errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error(w, "404 page not found", 404);
    return {};
  }
  // Ranges are of the file's own bytes: a Range request is answered from the file.
  bool ranged = !r.header.get("Range").empty();
  Precompressed done;
  bool hasCopy = false;
  bool acceptedCopy = false;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!wanted[i].named) continue;
    os::UniqueFd copy(openCopy(kStoredCodings[i].suffix));
    if (!copy) continue;
    struct stat cst {};
    if (::fstat(copy.get(), &cst) != 0 || !S_ISREG(cst.st_mode)) continue;
    // Built before the file last changed, it may hold what the file held then.
    if (olderThan(cst, st)) {
      done.staleSuffix = kStoredCodings[i].suffix;
      continue;
    }
    hasCopy = true;
    if (!wanted[i].accepted()) continue;
    acceptedCopy = true;
    if (ranged) break;
    w.header().add("Vary", "Accept-Encoding");
    tagETag(w, kStoredCodings[i].coding);
    serveStat(w, r, path, os::share(std::move(copy)), cst,
              Form{.coding = kStoredCodings[i].coding, .fileFd = fd});
    done.coding = kStoredCodings[i].coding;
    return done;
  }
  if (hasCopy) w.header().add("Vary", "Accept-Encoding");
  // A client resuming may hold the start of a copy sent to it before, and a date cannot tell
  // which form it holds (brotli -k and gzip -k give the copy the file's mtime): the whole file is
  // the one answer that cannot be spliced wrongly.
  std::string_view ifRange = r.header.get("If-Range");
  bool whole = ranged && acceptedCopy && !ifRange.empty() && scanETag(ifRange).first.empty();
  serveStat(w, r, path, std::move(owned), st, Form{.whole = whole});
  return done;
}

}  // namespace lib::http
