#pragma once

// The recordings a member uploaded, read back from debug_runs and debug_rows: every read names
// the owner, so another member's run is as absent as one that never existed. Any thread.

#include <chrono>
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

struct Run {
  std::int64_t ID = 0;
  std::string Demo;
  std::chrono::system_clock::time_point CreatedAt;
  std::int64_t Frames = 0;
  std::int64_t Events = 0;
  std::int64_t Bytes = 0;  // the upload's body
};

// One stored row: a frame's {"v":[...]} or an event's (or the schema's) text as uploaded.
struct Row {
  std::int64_t Seq = 0;
  std::optional<std::int64_t> Frame;
  std::string Data;
};

// A frame row as it streams by: Data is valid only during the call it is handed to.
struct FrameData {
  std::int64_t Seq = 0;
  std::int64_t Frame = 0;  // 0 when the row has none
  std::string_view Data;
};

struct Page {
  std::vector<Run> runs;
  std::optional<std::int64_t> older;  // the id to continue after, when there are more
};

// Rows are handed over in batches of this many, so a run of any size costs one batch at a time.
inline constexpr std::int64_t kBatchRows = 10000;

class Store {
 public:
  explicit Store(std::shared_ptr<lib::pg::Pool> pool) : pool_(std::move(pool)) {}

  // The member's runs newest first, limit at a time, after the run `after` (a run id from the
  // previous page); demo, when not empty, keeps that demo's runs only.
  lib::Result<Page> List(const lib::Context& ctx, std::int64_t userID, const std::string& demo,
                         std::optional<std::int64_t> after, int limit) const;
  // The demos the member has runs of, in byte order.
  lib::Result<std::vector<std::string>> Demos(const lib::Context& ctx, std::int64_t userID) const;
  lib::Result<Run> Get(const lib::Context& ctx, std::int64_t userID, std::int64_t id) const;
  // The schema's text, when the run has one.
  lib::Result<std::optional<std::string>> Schema(const lib::Context& ctx, std::int64_t runID) const;
  // The first limit events in order.
  lib::Result<std::vector<Row>> FirstEvents(const lib::Context& ctx, std::int64_t runID,
                                            int limit) const;

  // A consistent reading of one of the member's runs: fn gets a reader for its rows, all read
  // in one snapshot. ErrNotFound when the member has no such run.
  class Reader {
   public:
    const Run& run() const { return run_; }
    lib::Result<std::optional<std::string>> schema();
    // The frame (kind "frame") or event rows in order, a batch at a time, until fn fails.
    lib::Status frames(const std::function<lib::Status(const std::vector<Row>&)>& fn);
    lib::Status events(const std::function<lib::Status(const std::vector<Row>&)>& fn);
    // The frame rows in order as they stream from the server, until fn fails: a run of any
    // size is read without its rows ever being held.
    lib::Status frameData(const std::function<lib::Status(const FrameData&)>& fn);

   private:
    friend class Store;
    Reader(lib::pg::Tx& tx, Run run) : tx_(tx), run_(std::move(run)) {}
    lib::Status rows(std::string_view kind,
                     const std::function<lib::Status(const std::vector<Row>&)>& fn);
    lib::pg::Tx& tx_;
    Run run_;
  };
  lib::Status Read(const lib::Context& ctx, std::int64_t userID, std::int64_t id,
                   const std::function<lib::Status(Reader&)>& fn) const;

  // Removes one of the member's runs with its rows; ErrNotFound when there is no such run.
  lib::Result<Run> Delete(const lib::Context& ctx, std::int64_t userID, std::int64_t id) const;
  // Removes up to batch runs (with their rows) created before the cutoff, oldest first; the
  // number removed.
  lib::Result<std::int64_t> PruneBatch(const lib::Context& ctx,
                                       std::chrono::system_clock::time_point before,
                                       std::int64_t batch) const;

 private:
  std::shared_ptr<lib::pg::Pool> pool_;
};

}  // namespace site::recordings
