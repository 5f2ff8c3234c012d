#pragma once

// The pipeline core driven by polling the socket: each step waits as long as it must, within the
// call's context and deadline, and a failure is the call's (the connection lost, or the statement
// cancelled when the context ends). For the pool's calls and the lookup batcher, on the thread
// that borrowed the connection.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"
#include "lib/pg/call.hpp"
#include "lib/pg/pg.hpp"
#include "lib/pg/pipeline.hpp"

namespace lib::pg::detail {

class PolledPipeline {
 public:
  // what: the step its errors name ("batch", "query"). statements: how many will be sent.
  PolledPipeline(Call& call, std::string_view what, std::size_t statements);

  // Pipeline mode on; libpq refusing means the connection is lost before anything was sent.
  Status enter();
  // Queues a statement (see Pipeline::send). A failure before anything was queued counts as
  // nothing sent, so the call may run again on another connection.
  Status send(const std::string& sql, const Params& params, bool prepare = true);
  // The sync, then everything sent.
  Status sync();
  // Waits for the next statement's answer. A connection lost meanwhile, or results out of step
  // with what was sent, fail the call.
  Result<Pipeline::Answer> answer();
  // Waits for the next step of any kind (the sync's, say); fails only when the wait does.
  Result<Pipeline::Step> step(Pipeline::Answer& answer);
  // Pipeline mode off, once everything sent is answered.
  Status exit();

 private:
  Call& call_;
  std::string_view what_;
  Pipeline core_;
  bool queued_ = false;  // a statement went into libpq's buffer: it may reach the server
};

}  // namespace lib::pg::detail
