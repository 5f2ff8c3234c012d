#pragma once

// The recordings members upload, in debug_runs and debug_rows, whose one writer this store is:
// an upload stored, read back, deleted and pruned. Every read names the owner, so another
// member's recording is as absent as one that never existed. Any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/pg/pg.hpp"

namespace site::recordings {

inline const lib::Sentinel ErrNotFound{"recording not found"};

struct Recording {
  std::int64_t ID = 0;
  std::string Demo;
  std::chrono::system_clock::time_point CreatedAt;
  std::int64_t frames = 0;
  std::int64_t Events = 0;
  std::int64_t bytes = 0;  // the upload's body
};

// One stored row: a frame's {"v":[...]} or an event's (or the schema's) text as uploaded.
struct Row {
  std::int64_t seq = 0;
  std::optional<std::int64_t> Frame;
  std::string data;
};

// A frame row as it streams by: Data is valid only during the call it is handed to.
struct FrameData {
  std::int64_t seq = 0;
  std::int64_t Frame = 0;  // 0 when the row has none
  std::string_view data;
};

struct Page {
  std::vector<Recording> recordings;
  std::optional<std::int64_t> older;  // the id to continue after, when there are more
};

// Rows are handed over in batches of this many, so a recording of any size costs one batch at a
// time.
inline constexpr std::int64_t kBatchRows = 10000;

// An upload's recording row; the counts are the ones the list shows, so that listing recordings
// never counts rows.
struct NewRecording {
  std::int64_t UserID = 0;
  std::string_view Demo;
  std::int64_t frames = 0;
  std::int64_t Events = 0;
  std::int64_t bytes = 0;  // the upload's body
};

// What Store::Add stored: the recording's id once its row was written (kept when its rows then fail
// and everything is rolled back, to say which recording failed), the rows, and the error.
struct Added {
  std::optional<std::int64_t> recordingId;
  std::int64_t rows = 0;
  std::optional<lib::Error> error;
};

// Sends an upload's rows into the COPY that Store::Add began, in pieces of about 128 KiB, so an
// upload of any shape costs its parse and one piece, never a copy of every row. Rows are
// numbered (seq) from 0 in the order written. Used only inside Add's rows callback.
class RowWriter {
 public:
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  lib::Status schema(std::string_view text);
  // frame: NULL when nullopt.
  lib::Status event(std::optional<std::int64_t> frame, std::string_view text);
  // A frame row, {"v":[numbers]}: values(add) calls add(double) for each number in order and
  // stops when add answers false, for a number the JSON writer cannot write; that drops the
  // row, which then takes no seq.
  template <class Values>
  lib::Status frame(std::int64_t frame, Values&& values) {
    std::size_t mark = buf_.size();
    startFrame(frame);
    bool ok = true;
    bool first = true;
    values([&](double v) {
      ok = ok && addValue(v, first);
      first = false;
      return ok;
    });
    if (!ok) {
      buf_.resize(mark);
      return {};
    }
    return endFrame();
  }

 private:
  friend class Store;
  RowWriter(lib::pg::Tx& tx, std::int64_t recordingID);
  void start(std::string_view kind, std::optional<std::int64_t> frame);
  void startFrame(std::int64_t frame);
  bool addValue(double v, bool first);
  lib::Status endFrame();
  lib::Status end();
  lib::Status flush();

  lib::pg::Tx& tx_;
  std::string prefix_;  // "run_id\t"
  std::string buf_;
  std::int64_t seq_ = 0;
};

class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // The member's recordings newest first, limit at a time, after the recording `after` (a recording
  // id from the previous page); demo, when not empty, keeps that demo's recordings only.
  lib::Result<Page> list(const lib::Context& ctx, std::int64_t userID, const std::string& demo,
                         std::optional<std::int64_t> after, int limit) const;
  // The demos the member has recordings of, in byte order.
  lib::Result<std::vector<std::string>> Demos(const lib::Context& ctx, std::int64_t userID) const;
  lib::Result<Recording> Get(const lib::Context& ctx, std::int64_t userID, std::int64_t id) const;
  // The schema's text, when the recording has one.
  lib::Result<std::optional<std::string>> Schema(const lib::Context& ctx,
                                                 std::int64_t recordingID) const;
  // The first limit events in order.
  lib::Result<std::vector<Row>> firstEvents(const lib::Context& ctx, std::int64_t recordingID,
                                            int limit) const;

  // A consistent reading of one of the member's recordings: fn gets a reader for its rows, all read
  // in one snapshot. ErrNotFound when the member has no such recording.
  class Reader {
   public:
    const Recording& recording() const { return recording_; }
    lib::Result<std::optional<std::string>> schema();
    // The frame (kind "frame") or event rows in order, a batch at a time, until fn fails.
    lib::Status frames(const std::function<lib::Status(const std::vector<Row>&)>& fn);
    lib::Status events(const std::function<lib::Status(const std::vector<Row>&)>& fn);
    // The frame rows in order as they stream from the server, until fn fails: a recording of any
    // size is read without its rows ever being held.
    lib::Status frameData(const std::function<lib::Status(const FrameData&)>& fn);

   private:
    friend class Store;
    Reader(lib::pg::Tx& tx, Recording recording) : tx_(tx), recording_(std::move(recording)) {}
    lib::Status rows(std::string_view kind,
                     const std::function<lib::Status(const std::vector<Row>&)>& fn);
    lib::pg::Tx& tx_;
    Recording recording_;
  };
  lib::Status read(const lib::Context& ctx, std::int64_t userID, std::int64_t id,
                   const std::function<lib::Status(Reader&)>& fn) const;

  // Stores an upload in one transaction, whole or not at all: the recording's row, then, when
  // withRows, the rows that rows writes, by COPY. An error from rows undoes everything.
  Added add(const lib::Context& ctx, const NewRecording& recording, bool withRows,
            const std::function<lib::Status(RowWriter&)>& rows) const;

  // Removes one of the member's recordings with its rows; ErrNotFound when there is no such
  // recording.
  lib::Result<Recording> remove(const lib::Context& ctx, std::int64_t userID,
                                std::int64_t id) const;
  // Removes up to batch recordings (with their rows) created before the cutoff, oldest first; the
  // number removed.
  lib::Result<std::int64_t> pruneBatch(const lib::Context& ctx,
                                       std::chrono::system_clock::time_point before,
                                       std::int64_t batch) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

}  // namespace site::recordings
