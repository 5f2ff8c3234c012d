// The pipeline core driven by an event loop's readiness. The loop's thread only.

#include "lib/pg/pipeline_loop.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace lib::pg::detail {

std::unique_ptr<LoopPipeline> LoopPipeline::start(std::unique_ptr<Conn> conn) {
  std::unique_ptr<LoopPipeline> p(new LoopPipeline(std::move(conn)));
  if (!p->core_.enter()) return nullptr;
  return p;
}

Pipeline::Queued LoopPipeline::send(const std::string& sql, const Params& params) {
  return core_.send(sql, params);
}

bool LoopPipeline::sync() {
  if (!core_.sync()) return false;
  // libpq before 17 flushes at the sync too; a full socket leaves the rest for onReady.
  int flushed = PQflush(conn_->pg.get());
  if (flushed < 0) return false;
  writeBlocked_ = flushed == 1;
  return true;
}

bool LoopPipeline::onReady() {
  PGconn* pg = conn_->pg.get();
  if (writeBlocked_) {
    int flushed = PQflush(pg);
    if (flushed < 0) return false;
    writeBlocked_ = flushed == 1;
  }
  return PQconsumeInput(pg) != 0;
}

Pipeline::Step LoopPipeline::next(Pipeline::Answer& answer) {
  PGconn* pg = conn_->pg.get();
  while (true) {
    auto step = core_.read(answer);
    if (step != Pipeline::Step::Busy) return step;
    // Edge-triggered, and libpq reads once per call: an answer longer than its free buffer
    // leaves bytes in the socket that no new edge announces. Rare, since answers are short.
    char b;
    if (::recv(PQsocket(pg), &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return step;
    }
    if (PQconsumeInput(pg) == 0) {
      answer.error = Error(connError(pg));
      return Pipeline::Step::Lost;
    }
  }
}

}  // namespace lib::pg::detail
