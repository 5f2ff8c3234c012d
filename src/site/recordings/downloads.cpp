// A recording's downloads spooled through an anonymous temporary file: CSV with its quoting,
// NDJSON, and the upload rebuilt as JSON. Called on a worker thread, inside the store's read.
#include "site/recordings/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/json/json.hpp"
#include "lib/os/unique_fd.hpp"
#include "lib/text/csv.hpp"
#include "site/recordings/series.hpp"
#include "site/recordings/values.hpp"

namespace site::recordings {
namespace {

using lib::text::appendCsvField;
using lib::text::appendCsvText;

constexpr std::size_t kBuffer = 64 * 1024;

// An anonymous file in $TMPDIR (or /tmp), gone from the directory from the start: nothing is
// left behind whatever happens to the process.
class Spool {
 public:
  lib::Status open() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    fd_.reset(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd_) return lib::fail(lib::Error(std::string("spool: open: ") + std::strerror(errno)));
    buf_.reserve(kBuffer + 4096);
    return {};
  }

  std::string& buf() { return buf_; }
  lib::Status maybeFlush() { return buf_.size() >= kBuffer ? flush() : lib::Status{}; }
  lib::Status flush() {
    std::string_view rest = buf_;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return lib::fail(lib::Error(std::string("spool: write: ") + std::strerror(errno)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    size_ += buf_.size();
    buf_.clear();
    return {};
  }
  // Hands the file to the answer, which closes it once sent.
  void send(lib::http::ResponseWriter& w) {
    auto owned = lib::os::share(std::move(fd_));
    if (size_ > 0) w.writeFile(owned, 0, size_);
  }

 private:
  lib::os::UniqueFd fd_;
  std::string buf_;
  std::uint64_t size_ = 0;
};

std::size_t fieldCount(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = 1;
  for (char c : s)
    n += c == ',' ? 1 : 0;
  return n;
}

lib::Status csv(Store::Reader& reader, Spool& spool, lib::http::ResponseWriter& w) {
  // The header needs the widest row, known only at the end: the rows go to the file first and
  // the header ahead of them in the answer.
  std::size_t columns = 0;
  std::string values;
  auto st = reader.frameData([&](const FrameData& r) -> lib::Status {
    if (!valuesText(r.data, values)) return {};
    auto& out = spool.buf();
    out += std::to_string(r.Frame);
    out += ',';
    out += std::to_string(r.seq);
    if (!values.empty()) {
      out += ',';
      out += values;
    }
    columns = std::max(columns, fieldCount(values));
    out += '\n';
    return spool.maybeFlush();
  });
  if (!st) return st;
  if (auto st = spool.flush(); !st) return st;
  auto schema = reader.schema();
  if (!schema) return lib::fail(schema.error());
  // The column names are the only text: frame and seq are counters and the values are numbers
  // the upload wrote with the JSON writer (a negative one must stay a number), so only the
  // header goes through the formula rule.
  std::string head = "frame,seq";
  for (const auto& name : columnNames(*schema, columns)) {
    head += ',';
    appendCsvText(head, name);
  }
  head += '\n';
  w.header().set("Content-Type", "text/csv; charset=utf-8");
  w.write(head);
  return {};
}

lib::Status events(Store::Reader& reader, Spool& spool) {
  auto st = reader.events([&](const std::vector<Row>& batch) -> lib::Status {
    for (const auto& r : batch) {
      spool.buf() += r.data;
      spool.buf() += '\n';
      if (auto st = spool.maybeFlush(); !st) return st;
    }
    return {};
  });
  if (!st) return st;
  return spool.flush();
}

// The upload as it came, members in key order: demo, events, hist, schema.
lib::Status json(Store::Reader& reader, Spool& spool) {
  auto& out = spool.buf();
  out += "{\"demo\":";
  lib::json::appendString(out, reader.recording().Demo);
  out += ",\"events\":[";
  bool first = true;
  auto st = reader.events([&](const std::vector<Row>& batch) -> lib::Status {
    for (const auto& r : batch) {
      if (!first) spool.buf() += ',';
      first = false;
      spool.buf() += r.data;
      if (auto st = spool.maybeFlush(); !st) return st;
    }
    return {};
  });
  if (!st) return st;
  spool.buf() += "],\"hist\":[";
  first = true;
  std::string values;
  st = reader.frameData([&](const FrameData& r) -> lib::Status {
    if (!valuesText(r.data, values)) return {};
    auto& b = spool.buf();
    if (!first) b += ',';
    first = false;
    b += '[';
    b += std::to_string(r.Frame);
    if (!values.empty()) {
      b += ',';
      b += values;
    }
    b += ']';
    return spool.maybeFlush();
  });
  if (!st) return st;
  spool.buf() += ']';
  auto schema = reader.schema();
  if (!schema) return lib::fail(schema.error());
  if (*schema) {
    spool.buf() += ",\"schema\":";
    spool.buf() += **schema;
  }
  spool.buf() += "}\n";
  return spool.flush();
}

}  // namespace

lib::Status writeDownload(Download kind, Store::Reader& reader, lib::http::ResponseWriter& w) {
  Spool spool;
  if (auto st = spool.open(); !st) return st;
  lib::http::ResponseWriter staged;  // the header line of the CSV, kept until all is well
  lib::Status st;
  std::string name = "recording-" + std::to_string(reader.recording().ID);
  switch (kind) {
    case Download::Csv:
      st = csv(reader, spool, staged);
      name += ".csv";
      break;
    case Download::Events:
      st = events(reader, spool);
      staged.header().set("Content-Type", "application/x-ndjson");
      name += "-events.ndjson";
      break;
    case Download::Json:
      st = json(reader, spool);
      staged.header().set("Content-Type", "application/json");
      name += ".json";
      break;
  }
  if (!st) return st;
  w.header().set("Content-Type", staged.header().get("Content-Type"));
  w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.writeHeader(200);
  for (const auto& seg : staged.body())
    w.write(seg.text);
  spool.send(w);
  return {};
}

}  // namespace site::recordings
