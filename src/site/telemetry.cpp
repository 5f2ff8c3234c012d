// POST telemetry: the upload read and checked in place; the recordings store writes it. On the
// worker pool.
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

// The row's numbers after its frame, as add takes them: a null number is 0; stops when add
// answers false.
template <class Add>
void eachValue(const Cursor& row, Add&& add) {
  Cursor n = row.first();
  for (std::size_t j = 1; j < row.size(); ++j) {
    n = n.next();
    if (!add(n.kind() == Kind::Null ? 0.0 : *n.float64())) return;
  }
}

// The upload's rows in their order: the schema, the frames, the events.
lib::Status writeRows(const telemetryUpload& up, recordings::RowWriter& out) {
  if (up.Schema) {
    if (auto st = out.schema(up.Schema->raw()); !st) return st;
  }
  auto st = up.eachFrameRow([&](const Cursor& row) {
    return out.frame(*frameOf(row.first()), [&](auto&& add) { eachValue(row, add); });
  });
  if (!st) return st;
  if (up.Events) {
    return eachItem(*up.Events, [&](const Cursor& e) { return out.event(eventFrame(e), e.raw()); });
  }
  return {};
}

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

  auto added = store->add(r.context(),
                          {.UserID = *userID,
                           .Demo = up.Demo,
                           .frames = frames,
                           .Events = static_cast<std::int64_t>(up.events()),
                           .bytes = static_cast<std::int64_t>(body->size())},
                          rows > 0, [&](recordings::RowWriter& out) { return writeRows(up, out); });
  if (added.error) {
    if (!added.recordingId) {
      log->error("telemetry: insert run", {{"error", *added.error}});
    } else {
      log->error("telemetry: insert rows",
                 {{"error", *added.error}, {"run_id", *added.recordingId}});
    }
    lib::http::error(w, "telemetry store failed", 500);
    return;
  }
  auto answer =
      lib::json::write(lib::json::Object{{"rows", added.rows}, {"run_id", *added.recordingId}});
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(*answer + "\n");
}

}  // namespace site
