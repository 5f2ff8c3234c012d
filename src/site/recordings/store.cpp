// debug_runs and debug_rows: every statement on them, the upload's INSERT and COPY included. A
// recording is read whole from one snapshot, its frames through COPY and its other rows in keyset
// batches; every read names the owner. Blocks on PostgreSQL.
#include "site/recordings/store.hpp"

#include <charconv>

#include "lib/json/json.hpp"
#include "lib/text/text.hpp"

namespace site::recordings {
namespace {

// COPY data goes to the server in pieces of about this size.
constexpr std::size_t kCopyChunk = 128 * 1024;

// recordingOf reads these columns by position, 0 to 5, and every statement that returns a
// recording splices this list in, so a column added or moved here has to change there too.
constexpr std::string_view kRecordingColumns = "id, demo, created_at, frames, events, bytes";

Recording recordingOf(const lib::pg::Row& r) {
  return Recording{.ID = r.int64(0),
                   .Demo = r.text(1),
                   .CreatedAt = r.time(2),
                   .frames = r.int64(3),
                   .Events = r.int64(4),
                   .bytes = r.int64(5)};
}

// Takes the data text over rather than copying it: a recording's rows pass through here by the
// hundred thousand.
Row rowOf(lib::pg::Row& r) {
  // Reads by position, so a query feeding this must select seq, frame and data in that order. A
  // NULL frame stays nullopt instead of turning into frame 0.
  Row out{.seq = r.int64(0), .Frame = std::nullopt, .data = r.takeText(2)};
  if (!r.isNull(1)) out.Frame = r.int64(1);
  return out;
}

// True only when the whole text is one number that fits: "12" gives 12, while "", "12x" and a
// value past 64 bits give false. After "12x" out already holds 12, so it means nothing unless the
// answer is true.
bool integer(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

lib::Result<Page> Store::list(const lib::Context& ctx, std::int64_t userID, const std::string& demo,
                              std::optional<std::int64_t> after, int limit) const {
  // One more than asked shows whether there is a next page. The cursor recording is looked up under
  // the same owner: a foreign id gives an empty page, as an unknown one does.
  std::string sql = "SELECT " + std::string(kRecordingColumns) +
                    " FROM debug_runs WHERE user_id = $1 AND ($2::text = '' OR demo = $2)"
                    " AND ($3::bigint IS NULL OR (created_at, id) < (SELECT created_at, id"
                    " FROM debug_runs WHERE id = $3 AND user_id = $1))"
                    " ORDER BY created_at DESC, id DESC LIMIT $4";
  // A missing cursor travels as NULL, which switches the cursor condition off for the first page.
  // Comparing (created_at, id) as a pair lets recordings with equal times fall on both sides of a
  // page break with none skipped or repeated.
  auto rows = pool_->query(ctx, sql, {userID, demo, after, limit + 1});
  if (!rows) return lib::failWrap("list recordings", rows.error());
  Page page;
  for (const auto& r : rows->rows) {
    // With limit 20 and 21 rows, the last row only proves that more exist: older becomes the
    // twentieth's id, and the strict comparison starts the next page just past it. The limit must
    // be at least 1, since back() needs a recording already on the page.
    if (static_cast<int>(page.recordings.size()) == limit) {
      page.older = page.recordings.back().ID;
      break;
    }
    page.recordings.push_back(recordingOf(r));
  }
  return page;
}

lib::Result<std::vector<std::string>> Store::Demos(const lib::Context& ctx,
                                                   std::int64_t userID) const {
  // GROUP BY leaves one row per demo however many recordings it has, and the "C" collation keeps
  // the order the same whatever the database's locale.
  auto rows = pool_->query(
      ctx,
      "SELECT demo FROM debug_runs WHERE user_id = $1 GROUP BY demo ORDER BY demo COLLATE \"C\"",
      {userID});
  if (!rows) return lib::failWrap("list recording demos", rows.error());
  std::vector<std::string> out;
  for (const auto& r : rows->rows)
    out.push_back(r.text(0));
  return out;
}

lib::Result<Recording> Store::Get(const lib::Context& ctx, std::int64_t userID,
                                  std::int64_t id) const {
  auto row = pool_->queryRow(ctx,
                             "SELECT " + std::string(kRecordingColumns) +
                                 " FROM debug_runs WHERE id = $1 AND user_id = $2",
                             {id, userID});
  if (!row) {
    // Only an empty result becomes ErrNotFound; a failed query keeps its own error, so a caller
    // can tell a missing recording from a database in trouble.
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("get recording", row.error());
  }
  return recordingOf(*row);
}

lib::Result<std::optional<std::string>> Store::Schema(const lib::Context& ctx,
                                                      std::int64_t recordingID) const {
  // Filters by recording id alone, so the owner has to be settled beforehand, for example through
  // Get. A schema is found only as row 0, the first one RowWriter wrote.
  auto row = pool_->queryRow(
      ctx, "SELECT data FROM debug_rows WHERE run_id = $1 AND seq = 0 AND kind = 'schema'",
      {recordingID});
  if (!row) {
    // Having no schema is a normal answer: a successful result holding nullopt.
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return std::optional<std::string>();
    return lib::failWrap("get recording schema", row.error());
  }
  return std::optional<std::string>(row->text(0));
}

lib::Result<std::vector<Row>> Store::firstEvents(const lib::Context& ctx, std::int64_t recordingID,
                                                 int limit) const {
  // All kinds of row share one seq count, so events come in the order written, with gaps in their
  // numbers where frames lie between them.
  auto rows = pool_->query(ctx,
                           "SELECT seq, frame, data FROM debug_rows WHERE run_id = $1"
                           " AND kind = 'event' ORDER BY seq LIMIT $2",
                           {recordingID, limit});
  if (!rows) return lib::failWrap("list recording events", rows.error());
  std::vector<Row> out;
  out.reserve(rows->rows.size());
  for (auto& r : rows->rows)
    out.push_back(rowOf(r));
  return out;
}

lib::Result<std::optional<std::string>> Store::Reader::schema() {
  // Runs on the reader's transaction, so the schema comes from the same snapshot as the frames and
  // events.
  auto rows =
      tx_.query("SELECT data FROM debug_rows WHERE run_id = $1 AND seq = 0 AND kind = 'schema'",
                {recording_.ID});
  if (!rows) return lib::failWrap("get recording schema", rows.error());
  if (rows->rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->rows.front().text(0));
}

lib::Status Store::Reader::frames(const std::function<lib::Status(const std::vector<Row>&)>& fn) {
  return rows("frame", fn);
}

lib::Status Store::Reader::events(const std::function<lib::Status(const std::vector<Row>&)>& fn) {
  return rows("event", fn);
}

lib::Status Store::Reader::frameData(const std::function<lib::Status(const FrameData&)>& fn) {
  // COPY takes no parameters; the id is our own integer, never the request's text.
  std::string sql = "COPY (SELECT seq, frame, data FROM debug_rows WHERE run_id = " +
                    std::to_string(recording_.ID) + " AND kind = 'frame' ORDER BY seq) TO STDOUT";
  // Both are reused for every line, so memory does not grow with the number of frames.
  lib::pg::CopyRow row;
  FrameData f;
  auto n = tx_.copyTo(sql, [&](std::string_view line) -> lib::Status {
    // The parse and the field count are checked before any field is touched. Only the frame may be
    // NULL.
    if (!row.parse(line) || row.size() != 3 || row.isNull(0) || row.isNull(2) ||
        !integer(row.field(0), f.seq) || (!row.isNull(1) && !integer(row.field(1), f.Frame))) {
      return lib::fail("unexpected COPY row");
    }
    // f still holds the previous line's frame: after a row of frame 7, a row without one would
    // otherwise be reported as 7 again.
    if (row.isNull(1)) f.Frame = 0;
    f.data = row.field(2);
    // The callback's status goes to copyTo rather than straight to the caller, unlike in rows,
    // which returns it unwrapped.
    return fn(f);
  });
  if (!n) return lib::failWrap("read recording rows", n.error());
  return {};
}

lib::Status Store::Reader::rows(std::string_view kind,
                                const std::function<lib::Status(const std::vector<Row>&)>& fn) {
  // Keyset batches along (run_id, seq): each one an index range, however far into the run.
  std::int64_t after = -1;
  // Starting after -1 takes in seq 0, the first number RowWriter gives.
  std::vector<Row> batch;
  while (true) {
    auto rows = tx_.query(
        "SELECT seq, frame, data FROM debug_rows WHERE run_id = $1"
        " AND kind = $2 AND seq > $3 ORDER BY seq LIMIT $4",
        {recording_.ID, kind, after, kBatchRows});
    if (!rows) return lib::failWrap("read recording rows", rows.error());
    batch.clear();
    for (auto& r : rows->rows)
      batch.push_back(rowOf(r));
    // The texts have moved into batch, so the emptied result rows are dropped before the callback
    // runs.
    rows->rows.clear();
    if (batch.empty()) return {};
    after = batch.back().seq;
    if (auto st = fn(batch); !st) return st;
    // A short batch is the last: 25000 rows take three queries. Exactly 20000 also take three, the
    // third coming back empty and ending the loop above.
    if (static_cast<std::int64_t>(batch.size()) < kBatchRows) return {};
  }
}

lib::Status Store::read(const lib::Context& ctx, std::int64_t userID, std::int64_t id,
                        const std::function<lib::Status(Reader&)>& fn) const {
  return pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    // One snapshot for every batch: a recording deleted meanwhile is still read whole.
    if (auto st = tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"); !st) {
      return lib::failWrap("read recording", st.error());
    }
    // The owner is checked here, once; the reader's own queries go by the recording's id alone.
    auto row = tx.queryRow("SELECT " + std::string(kRecordingColumns) +
                               " FROM debug_runs WHERE id = $1 AND user_id = $2",
                           {id, userID});
    if (!row) {
      if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
      return lib::failWrap("get recording", row.error());
    }
    // The reader refers to this transaction, so it must not be kept once the callback returns.
    Reader reader(tx, recordingOf(*row));
    return fn(reader);
  });
}

RowWriter::RowWriter(lib::pg::Tx& tx, std::int64_t recordingID)
    : tx_(tx), prefix_(std::to_string(recordingID) + '\t') {
  // The buffer is sent only after the row that takes it past the chunk size, so an eighth more
  // (144 KiB in all) leaves room for that row; a longer one makes the buffer grow.
  buf_.reserve(kCopyChunk + kCopyChunk / 8);
}

lib::Status RowWriter::schema(std::string_view text) {
  // Must be the first row written, because both schema lookups ask for seq 0.
  start("schema", std::nullopt);
  lib::pg::appendCopyField(buf_, text);
  return end();
}

lib::Status RowWriter::event(std::optional<std::int64_t> frame, std::string_view text) {
  start("event", frame);
  // Uploaded text may hold tabs, newlines or backslashes, which mean something in COPY's text
  // format, so it goes through appendCopyField instead of being appended as it is.
  lib::pg::appendCopyField(buf_, text);
  return end();
}

// A frame's data is written by the JSON writer: numbers only, nothing COPY would escape.
void RowWriter::startFrame(std::int64_t frame) {
  // Opens a row that stays unfinished until endFrame. Nothing may flush in between, since frame()
  // drops a bad row by cutting the buffer back to the size it had before this call.
  start("frame", frame);
  buf_ += "{\"v\":[";
}

bool RowWriter::addValue(double v, bool first) {
  if (!first) buf_ += ',';
  // On false the comma, if any, is already in the buffer; frame() cuts it away with the rest of
  // the row.
  return static_cast<bool>(lib::json::appendValue(buf_, v));
}

lib::Status RowWriter::endFrame() {
  buf_ += "]}";
  return end();
}

// Writes the leading fields in the column order of the COPY statement in add (run_id, seq, kind,
// frame) and ends on the tab before data, which the caller appends.
void RowWriter::start(std::string_view kind, std::optional<std::int64_t> frame) {
  buf_ += prefix_;
  buf_ += std::to_string(seq_);
  buf_ += '\t';
  buf_ += kind;
  buf_ += '\t';
  if (frame) {
    buf_ += std::to_string(*frame);
  } else {
    // COPY's text format spells NULL this way.
    buf_ += "\\N";
  }
  buf_ += '\t';
}

// The one place where seq_ advances and a full buffer is sent, so pieces end on whole rows and a
// dropped frame leaves no gap in the numbers.
lib::Status RowWriter::end() {
  buf_ += '\n';
  ++seq_;
  return buf_.size() >= kCopyChunk ? flush() : lib::Status{};
}

lib::Status RowWriter::flush() {
  if (buf_.empty()) return {};
  auto st = tx_.copyData(buf_);
  buf_.clear();
  return st;
}

Added Store::add(const lib::Context& ctx, const NewRecording& recording, bool withRows,
                 const std::function<lib::Status(RowWriter&)>& rows) const {
  Added out;
  auto st = pool_->transaction(ctx, [&](lib::pg::Tx& tx) -> lib::Status {
    // The counts are stored as the caller gives them; nothing here compares them with the rows
    // written below.
    auto id = tx.queryRow(
        "INSERT INTO debug_runs (user_id, demo, frames, events, bytes) VALUES ($1, $2, $3, $4, $5)"
        " RETURNING id",
        {recording.UserID, recording.Demo, recording.frames, recording.Events, recording.bytes});
    if (!id) return lib::fail(id.error());
    out.recordingId = id->int64(0);
    if (!withRows) return {};

    // From here to copyEnd the connection is in COPY mode, so the callback can send rows through
    // the writer but cannot run other statements on this transaction.
    if (auto st = tx.copyFrom("COPY debug_rows (run_id, seq, kind, frame, data) FROM STDIN"); !st) {
      return st;
    }
    RowWriter writer(tx, *out.recordingId);
    if (auto st = rows(writer); !st) return st;
    // The last rows, less than a full piece, are still in the buffer and must go out before
    // copyEnd closes the COPY.
    if (auto st = writer.flush(); !st) return st;
    if (auto n = tx.copyEnd(); !n) return lib::fail(n.error());
    // Counts the schema, event and frame rows together, and stays 0 when the COPY fails or
    // withRows is false.
    out.rows = writer.seq_;
    return {};
  });
  if (!st) out.error = st.error();
  return out;
}

lib::Result<Recording> Store::remove(const lib::Context& ctx, std::int64_t userID,
                                     std::int64_t id) const {
  // RETURNING hands back the recording from the same statement that deletes it, so of two deletes
  // of one id only one gets it and the other gets ErrNotFound.
  auto row = pool_->queryRow(ctx,
                             "DELETE FROM debug_runs WHERE id = $1 AND user_id = $2 RETURNING " +
                                 std::string(kRecordingColumns),
                             {id, userID});
  if (!row) {
    if (lib::is(row.error(), lib::pg::ErrNoRows)) return lib::fail(ErrNotFound);
    return lib::failWrap("delete recording", row.error());
  }
  return recordingOf(*row);
}

lib::Result<std::int64_t> Store::pruneBatch(const lib::Context& ctx,
                                            std::chrono::system_clock::time_point before,
                                            std::int64_t batch) const {
  // Picked by the created_at index and locked for this one statement only: uploads and page
  // views never wait long behind a prune.
  auto r = pool_->exec(ctx,
                       "DELETE FROM debug_runs WHERE id IN (SELECT id FROM debug_runs"
                       " WHERE created_at < $1 ORDER BY created_at LIMIT $2)",
                       {lib::text::timestampUTC(before), batch});
  if (!r) return lib::failWrap("prune recordings", r.error());
  // With 250 recordings before the cutoff and a batch of 100, successive calls return 100, 100, 50
  // and then 0.
  return *r;
}

}  // namespace site::recordings
