// Checking a telemetry upload and storing it: the run's row, then its frames and events streamed
// from the parsed body through COPY, all in one transaction. On the worker pool.
#include "site/telemetry.hpp"

#include <cmath>
#include <optional>

#include "auth/auth.hpp"
#include "lib/json/json.hpp"

namespace site {
namespace {

using lib::json::Cursor;
using Kind = lib::json::Node::Kind;

constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
// COPY data goes to the server in pieces of about this size, so an upload of any shape costs
// its parse and one piece, never a copy of every row.
constexpr std::size_t kCopyChunk = 128 * 1024;

// Calls fn on each item of a list, up to the first error.
template <class Fn>
lib::Status eachItem(const Cursor& list, Fn fn) {
  if (list.kind() != Kind::Array || list.size() == 0) return {};
  Cursor item = list.first();
  for (std::size_t i = 0; i < list.size(); ++i, item = item.next()) {
    if (auto st = fn(item); !st) return st;
  }
  return {};
}

// Null empties a list; anything but an array or null is the wrong type.
lib::Status listOrNull(const Cursor& c) {
  if (c.kind() == Kind::Array || c.kind() == Kind::Null) return {};
  return lib::fail("json: cannot unmarshal into a list");
}

// The upload read in place: hist and events stay cursors into the body's parse.
struct telemetryUpload {
  std::string Demo;
  std::optional<Cursor> Schema;
  std::optional<Cursor> Hist;    // an array of rows, each an array of numbers or null
  std::optional<Cursor> Events;  // an array

  std::size_t histRows() const { return Hist && Hist->kind() == Kind::Array ? Hist->size() : 0; }
  std::size_t events() const {
    return Events && Events->kind() == Kind::Array ? Events->size() : 0;
  }
  // Rows that take a seq: the ones with a number.
  template <class Fn>
  lib::Status eachFrameRow(Fn fn) const {
    if (!Hist) return {};
    return eachItem(*Hist, [&](const Cursor& row) -> lib::Status {
      if (row.kind() != Kind::Array || row.size() == 0) return {};
      return fn(row);
    });
  }
};

// Rows of numbers as a list of float64 lists reads them: a null row is empty, a null number 0.
lib::Status checkHist(const Cursor& hist) {
  if (auto st = listOrNull(hist); !st) return st;
  return eachItem(hist, [](const Cursor& row) {
    if (auto st = listOrNull(row); !st) return st;
    return eachItem(row, [](const Cursor& n) -> lib::Status {
      if (n.kind() != Kind::Null && !n.float64()) {
        return lib::fail("json: cannot unmarshal into a float64");
      }
      return {};
    });
  });
}

// A row's frame: its first number truncated toward zero. A number written as an integer is read
// exactly; anything beyond the 64-bit range has no frame.
std::optional<std::int64_t> frameOf(const Cursor& first) {
  if (first.kind() == Kind::Null) return 0;
  if (first.raw().find_first_of(".eE") == std::string_view::npos) return first.int64();
  double t = std::trunc(*first.float64());
  if (!(t >= -kInt64Bound && t < kInt64Bound)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The event's "frame" member as a nullable integer: NULL when absent, null or not an object;
// 0 when present but not an integer in range.
std::optional<std::int64_t> eventFrame(const Cursor& event) {
  if (event.kind() != Kind::Object) return std::nullopt;
  std::optional<std::int64_t> frame;
  (void)lib::json::decode(event, [&](lib::json::Fields& f) { f.field("frame", frame); });
  return frame;
}

// Writes the upload's debug_rows as COPY text, piece by piece; seq is the row counter.
class rowWriter {
 public:
  rowWriter(lib::pg::Tx& tx, std::int64_t runID) : tx_(tx), prefix_(std::to_string(runID) + '\t') {
    buf_.reserve(kCopyChunk + kCopyChunk / 8);
  }

  std::int64_t seq = 0;

  lib::Status schema(const Cursor& schema) {
    start("schema", std::nullopt);
    lib::pg::appendCopyField(buf_, schema.raw());
    return end();
  }

  // {"v":[the rest of the numbers]}, written by the JSON writer. A row that cannot be written
  // takes no seq.
  lib::Status frame(const Cursor& row, std::int64_t frame) {
    std::size_t mark = buf_.size();
    start("frame", frame);
    buf_ += "{\"v\":[";
    Cursor n = row.first();
    for (std::size_t j = 0; j < row.size(); ++j, n = n.next()) {
      if (j == 0) continue;
      if (j > 1) buf_ += ',';
      if (!lib::json::appendValue(buf_, n.kind() == Kind::Null ? 0.0 : *n.float64())) {
        buf_.resize(mark);
        return {};
      }
    }
    buf_ += "]}";
    return end();
  }

  lib::Status event(const Cursor& event) {
    start("event", eventFrame(event));
    lib::pg::appendCopyField(buf_, event.raw());
    return end();
  }

  lib::Status flush() {
    if (buf_.empty()) return {};
    auto st = tx_.copyData(buf_);
    buf_.clear();
    return st;
  }

 private:
  void start(std::string_view kind, std::optional<std::int64_t> frame) {
    buf_ += prefix_;
    buf_ += std::to_string(seq);
    buf_ += '\t';
    buf_ += kind;
    buf_ += '\t';
    if (frame) {
      buf_ += std::to_string(*frame);
    } else {
      buf_ += "\\N";
    }
    buf_ += '\t';
  }

  lib::Status end() {
    buf_ += '\n';
    ++seq;
    return buf_.size() >= kCopyChunk ? flush() : lib::Status{};
  }

  lib::pg::Tx& tx_;
  std::string prefix_;
  std::string buf_;
};

}  // namespace

void telemetryHandler::upload(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto userID = auth::UserIDFromContext(r.context());
  if (!userID) {
    lib::http::error(w, "unauthorized", 401);
    return;
  }
  // The body's parse is the only copy of the upload: rows are read from it as they are sent.
  auto body = r.readBody();
  auto doc = lib::json::Document::parseFirst(body ? std::string_view(*body) : std::string_view());
  telemetryUpload up;
  if (!body || !doc || !doc->decode([&](lib::json::Fields& f) {
        f.field("demo", up.Demo);
        f.field("schema", [&](const Cursor& c) -> lib::Status {
          up.Schema = c;
          return {};
        });
        f.field("hist", [&](const Cursor& c) {
          up.Hist = c;
          return checkHist(c);
        });
        f.field("events", [&](const Cursor& c) {
          up.Events = c;
          return listOrNull(c);
        });
      })) {
    lib::http::error(w, "invalid telemetry payload", 400);
    return;
  }
  if (up.Demo.empty() || (up.histRows() == 0 && up.events() == 0)) {
    lib::http::error(w, "telemetry payload needs demo and hist or events", 400);
    return;
  }
  // A frame number beyond the 64-bit range cannot be truncated to anything meaningful.
  std::size_t rows = (up.Schema ? 1 : 0) + up.events();
  std::int64_t frames = 0;
  auto framed = up.eachFrameRow([&](const Cursor& row) -> lib::Status {
    if (!frameOf(row.first())) return lib::fail("frame out of range");
    ++rows;
    ++frames;
    return {};
  });
  if (!framed) {
    lib::http::error(w, "invalid telemetry payload", 400);
    return;
  }

  // The run and its rows in one transaction: an upload is stored whole or not at all.
  std::optional<std::int64_t> runID;
  std::int64_t stored = 0;
  auto st = pool->transaction(r.context(), [&](lib::pg::Tx& tx) -> lib::Status {
    // The counts the recordings list shows, so that listing runs never counts rows.
    auto run = tx.queryRow(
        "INSERT INTO debug_runs (user_id, demo, frames, events, bytes) VALUES ($1, $2, $3, $4, $5)"
        " RETURNING id",
        {*userID, up.Demo, frames, static_cast<std::int64_t>(up.events()),
         static_cast<std::int64_t>(body->size())});
    if (!run) return lib::fail(run.error());
    runID = run->int64(0);
    if (rows == 0) return {};

    if (auto st = tx.copyFrom("COPY debug_rows (run_id, seq, kind, frame, data) FROM STDIN"); !st) {
      return st;
    }
    rowWriter out(tx, *runID);
    if (up.Schema) {
      if (auto st = out.schema(*up.Schema); !st) return st;
    }
    auto st =
        up.eachFrameRow([&](const Cursor& row) { return out.frame(row, *frameOf(row.first())); });
    if (!st) return st;
    if (up.Events) {
      if (auto st = eachItem(*up.Events, [&](const Cursor& e) { return out.event(e); }); !st) {
        return st;
      }
    }
    if (auto st = out.flush(); !st) return st;
    if (auto n = tx.copyEnd(); !n) return lib::fail(n.error());
    stored = out.seq;
    return {};
  });
  if (!st) {
    if (!runID) {
      log->error("telemetry: insert run", {{"error", st.error()}});
    } else {
      log->error("telemetry: insert rows", {{"error", st.error()}, {"run_id", *runID}});
    }
    lib::http::error(w, "telemetry store failed", 500);
    return;
  }
  auto answer = lib::json::write(lib::json::Object{{"rows", stored}, {"run_id", *runID}});
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(*answer + "\n");
}

}  // namespace site
