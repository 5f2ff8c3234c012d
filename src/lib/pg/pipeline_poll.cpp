// The pipeline core driven by polling the socket. The thread that borrowed the connection.

#include "lib/pg/pipeline_poll.hpp"

#include <utility>

namespace lib::pg::detail {

PolledPipeline::PolledPipeline(Call& call, std::string_view what, std::size_t statements)
    : call_(call), what_(what), core_(call.pg(), call.conn().statements) {
  core_.reserve(statements);
}

Status PolledPipeline::enter() {
  if (!core_.enter()) return call_.lost(true);
  return {};
}

Status PolledPipeline::send(const std::string& sql, const Params& params, bool prepare) {
  auto queued = core_.send(sql, params, prepare);
  if (queued == Pipeline::Queued::Statement) {
    queued_ = true;
    return {};
  }
  // Only a first send that queued nothing passes true. If the prepare went in and its statement
  // did not, queued_ is still false but the result is Prepare, so this passes false: those bytes
  // may already have reached the server.
  return call_.lost(!queued_ && queued == Pipeline::Queued::Nothing);
}

Status PolledPipeline::sync() {
  if (!core_.sync()) return call_.lost(false);
  return call_.flush(what_);
}

Result<Pipeline::Step> PolledPipeline::step(Pipeline::Answer& answer) {
  while (true) {
    auto s = core_.read(answer);
    if (s != Pipeline::Step::Busy) return s;
    // The core keeps a partly collected answer between reads, so the next pass resumes it.
    if (auto st = call_.awaitInput(what_); !st) return fail(st.error());
  }
}

Result<Pipeline::Answer> PolledPipeline::answer() {
  Pipeline::Answer a;
  auto s = step(a);
  if (!s) return fail(s.error());
  if (*s == Pipeline::Step::Answer) return a;
  if (*s == Pipeline::Step::Lost) return call_.lost(false, std::move(a.error));
  // Synced and Idle end up here too, so call this once per statement sent and take the sync's
  // result with step() before exit().
  return call_.lost(false, Error(std::string(what_) + ": pipeline out of step"));
}

Status PolledPipeline::exit() {
  if (!core_.exit()) return call_.lost(false);
  return {};
}

}  // namespace lib::pg::detail
