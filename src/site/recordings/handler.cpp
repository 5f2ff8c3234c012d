// The recordings routes: the list, a recording's page or download, the events file, and deleting a
// recording (audited). On the worker pool; a large recording's page trims the heap after it.
#include "site/recordings/handler.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>

#include "auth/auth.hpp"
#include "lib/text/text.hpp"
#include "site/csp.hpp"
#include "site/recordings/downloads.hpp"
#include "site/recordings/list_page.hpp"
#include "site/recordings/recording_page.hpp"
#include "site/recordings/series.hpp"

namespace site::recordings {
namespace {

constexpr int kPageRecordings = 50;
constexpr std::size_t kMarkerGroups = 32;
// Column memory of a recording page past which the allocator is asked to give freed memory back;
// below it, what an arena keeps is small and the trim (~1 ms) would cost more than it saves.
constexpr std::size_t kTrimBytes = 1 << 20;

void notFound(lib::http::ResponseWriter& w) {
  lib::http::error(w, "404 page not found", 404);
}

std::optional<std::int64_t> userOrLogin(lib::http::ResponseWriter& w, lib::http::Request& r) {
  auto userID = auth::UserIDFromContext(r.context());
  if (!userID) lib::http::redirect(w, r, "/login", 302);
  return userID;
}

// A recording id as the path writes it: digits only, no sign, no leading zeros.
std::optional<std::int64_t> parseID(std::string_view s) {
  if (s.empty() || s.size() > 18 || s[0] == '0') return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return id;
}

// A form value of the query, decoded; the first one wins.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  auto raw = lib::http::rawQueryValue(query, key);
  if (!raw) return std::nullopt;
  return lib::http::unescapeQueryValue(*raw);
}

void serverError(lib::http::ResponseWriter& w, const lib::log::Logger& log, std::string_view msg,
                 const lib::Error& err, std::int64_t recordingID) {
  log.error(msg, {{"error", err}, {"run_id", recordingID}});
  lib::http::error(w, "internal server error", 500);
}

void html(lib::http::ResponseWriter& w, const std::string& nonce, const std::string& body) {
  w.header().set("Content-Security-Policy", csp(nonce));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

void Handler::list(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto userID = userOrLogin(w, r);
  if (!userID) return;
  ListView v;
  v.demo = queryValue(r.rawQuery, "demo").value_or("");
  std::optional<std::int64_t> after;
  if (auto a = queryValue(r.rawQuery, "after"); a && !a->empty()) {
    after = parseID(*a);
    if (!after) return notFound(w);
  }
  v.first = !after;
  auto demos = store->Demos(r.context(), *userID);
  if (!demos) return serverError(w, *log, "recordings: list demos", demos.error(), 0);
  v.demos = std::move(*demos);
  auto page = store->list(r.context(), *userID, v.demo, after, kPageRecordings);
  if (!page) return serverError(w, *log, "recordings: list runs", page.error(), 0);
  v.page = std::move(*page);
  v.nonce = auth::CspNonce();
  html(w, v.nonce, renderList(v));
}

void Handler::recording(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto userID = userOrLogin(w, r);
  if (!userID) return;
  std::string_view seg = r.pathValue("id");
  std::optional<Download> download;
  if (seg.ends_with(".csv")) {
    download = Download::Csv;
    seg.remove_suffix(4);
  } else if (seg.ends_with(".json")) {
    download = Download::Json;
    seg.remove_suffix(5);
  }
  auto id = parseID(seg);
  if (!id) return notFound(w);

  if (download) {
    auto st = store->read(r.context(), *userID, *id, [&](Store::Reader& reader) {
      return writeDownload(*download, reader, w);
    });
    if (!st) {
      if (lib::is(st.error(), ErrNotFound)) return notFound(w);
      return serverError(w, *log, "recordings: download", st.error(), *id);
    }
    return;
  }

  // glibc keeps what a long recording's columns freed in the worker's arena (up to 8 arenas a
  // core): a few views of large recordings would otherwise hold ~100 MiB for good.
  if (recordingPage(w, r, *userID, *id) >= kTrimBytes) malloc_trim(0);
}

std::size_t Handler::recordingPage(lib::http::ResponseWriter& w, lib::http::Request& r,
                                   std::int64_t userID, std::int64_t id) const {
  // The frames first: their range is the axis the events are marked on.
  Series series(kMaxCharts);
  RecordingView v;
  auto st = store->read(r.context(), userID, id, [&](Store::Reader& reader) -> lib::Status {
    v.recording = reader.recording();
    auto schema = reader.schema();
    if (!schema) return lib::fail(schema.error());
    v.schema = std::move(*schema);
    // The count kept at upload; capped, as a reservation need not be exact.
    series.reserve(
        static_cast<std::size_t>(std::clamp<std::int64_t>(v.recording.frames, 0, 1 << 22)));
    auto st = reader.frameData([&](const FrameData& row) -> lib::Status {
      series.addFrame(row.Frame, row.data);
      return {};
    });
    if (!st) return st;
    MarkerGroups groups(series.x0(), series.x1(), kMarkerGroups);
    return reader.events([&](const std::vector<Row>& batch) -> lib::Status {
      for (const auto& row : batch) {
        if (series.rows() > 0) groups.add(row.Frame, row.data);
        if (v.events.size() < static_cast<std::size_t>(kEventRows)) v.events.push_back(row);
      }
      v.markers = groups.markers();
      return {};
    });
  });
  if (!st) {
    if (lib::is(st.error(), ErrNotFound)) {
      notFound(w);
    } else {
      serverError(w, *log, "recordings: read run", st.error(), id);
    }
    return series.bytes();
  }
  v.series = &series;
  v.nonce = auth::CspNonce();
  html(w, v.nonce, renderRecording(v));
  return series.bytes();
}

void Handler::events(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto userID = userOrLogin(w, r);
  if (!userID) return;
  auto id = parseID(r.pathValue("id"));
  if (!id) return notFound(w);
  auto st = store->read(r.context(), *userID, *id, [&](Store::Reader& reader) {
    return writeDownload(Download::Events, reader, w);
  });
  if (!st) {
    if (lib::is(st.error(), ErrNotFound)) return notFound(w);
    return serverError(w, *log, "recordings: download", st.error(), *id);
  }
}

void Handler::remove(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto userID = userOrLogin(w, r);
  if (!userID) return;
  auto id = parseID(r.pathValue("id"));
  if (!id) return notFound(w);
  auto gone = store->remove(r.context(), *userID, *id);
  if (!gone) {
    if (lib::is(gone.error(), ErrNotFound)) return notFound(w);
    return serverError(w, *log, "recordings: delete run", gone.error(), *id);
  }
  auth.recordEvent(
      r, "recording_delete", *userID, true,
      "run " + std::to_string(gone->ID) + " of " + lib::text::utf8Prefix(gone->Demo, 200));
  lib::http::redirect(w, r, "/recordings", 303);
}

}  // namespace site::recordings
