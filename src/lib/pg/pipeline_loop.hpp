#pragma once

// The pipeline core driven by an event loop's readiness: nothing here waits. What a round sends
// goes as far as the socket takes it at once, the rest when the socket turns writable; results
// are read as it turns readable. Owns its connection, in pipeline mode for as long as it lives.
// The loop's thread only.

#include <memory>
#include <string>

#include "lib/pg/conn.hpp"
#include "lib/pg/pg.hpp"
#include "lib/pg/pipeline.hpp"

namespace lib::pg::detail {

class LoopPipeline {
 public:
  // The connection put in pipeline mode; null (the connection closed) when libpq refuses.
  static std::unique_ptr<LoopPipeline> start(std::unique_ptr<Conn> conn);
  LoopPipeline(const LoopPipeline&) = delete;
  LoopPipeline& operator=(const LoopPipeline&) = delete;

  // The socket for the loop to watch, edge-triggered: readable, writable and broken. Closing
  // the connection (destroying this) takes it out of the loop's set.
  int fd() const { return PQsocket(conn_->pg.get()); }

  // Queues a statement, prepared on its text's first use here.
  Pipeline::Queued send(const std::string& sql, const Params& params);
  // Ends a round: its sync, and the round sent as far as the socket takes it now. False when
  // the connection failed.
  bool sync();
  // The socket is ready: what waits to be sent goes, and what came is read. False when the
  // connection failed.
  bool onReady();
  // The next step of what has been read (see Pipeline::read); Busy when the rest is still to
  // come, which a later readiness announces.
  Pipeline::Step next(Pipeline::Answer& answer);

 private:
  explicit LoopPipeline(std::unique_ptr<Conn> conn)
      : conn_(std::move(conn)), core_(conn_->pg.get(), conn_->statements) {}

  std::unique_ptr<Conn> conn_;
  Pipeline core_;
  bool writeBlocked_ = false;  // libpq holds output the socket did not take
};

}  // namespace lib::pg::detail
