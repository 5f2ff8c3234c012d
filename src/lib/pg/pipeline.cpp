// The pipeline core: what is sent on one connection in pipeline mode and the results matched to
// it in order. Never waits. Used by the thread that holds the connection.

#include "lib/pg/pipeline.hpp"

#include <utility>
#include <vector>

namespace lib::pg::detail {

int sendStatement(PGconn* pg, const std::string& name, const char* sql, const Params& params) {
  std::size_t n = params.size();
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& v = params[i].value();
    values[i] = v ? v->data() : nullptr;
    lengths[i] = v ? static_cast<int>(v->size()) : 0;
    formats[i] = params[i].binary() ? 1 : 0;
  }
  if (!name.empty()) {
    return PQsendQueryPrepared(pg, name.c_str(), static_cast<int>(n), values.data(), lengths.data(),
                               formats.data(), 0);
  }
  return PQsendQueryParams(pg, sql, static_cast<int>(n), nullptr, values.data(), lengths.data(),
                           formats.data(), 0);
}

int sendPrepare(PGconn* pg, const std::string& name, const char* sql, std::size_t params) {
  return PQsendPrepare(pg, name.c_str(), sql, static_cast<int>(params), nullptr);
}

bool Pipeline::enter() {
  return PQenterPipelineMode(pg_) != 0;
}

bool Pipeline::exit() {
  return PQexitPipelineMode(pg_) != 0;
}

Pipeline::Queued Pipeline::send(const std::string& sql, const Params& params, bool prepare) {
  StatementCache::Plan plan;
  if (prepare) plan = cache_.plan(sql);
  if (plan.prepare) {
    if (sendPrepare(pg_, plan.name, sql.c_str(), params.size()) == 0) return Queued::Nothing;
    items_.push({.kind = Item::Kind::Prepare, .name = plan.name});
  }
  if (sendStatement(pg_, plan.name, sql.c_str(), params) == 0) {
    return plan.prepare ? Queued::Prepare : Queued::Nothing;
  }
  items_.push({.kind = Item::Kind::Statement, .cached = plan.cached, .name = std::move(plan.name)});
  return Queued::Statement;
}

bool Pipeline::sync() {
  if (PQpipelineSync(pg_) == 0) return false;
  items_.push({.kind = Item::Kind::Sync});
  return true;
}

// Every statement (and prepare) answers with its results and a null; the first error under a
// sync makes the server skip the rest up to the sync, which answer PIPELINE_ABORTED. The sync's
// own result has no null after it.
Pipeline::Step Pipeline::read(Answer& answer) {
  while (!items_.empty()) {
    if (PQisBusy(pg_) != 0) return Step::Busy;
    ResultHandle r(PQgetResult(pg_));
    const Item& front = items_.front();
    const bool atSync = front.kind == Item::Kind::Sync;
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_EMPTY_QUERY;
    if (atSync != (r && status == PGRES_PIPELINE_SYNC)) return Step::OutOfStep;
    if (atSync) {
      items_.pop();
      return Step::Synced;
    }
    if (!r) {
      if (finishFront(answer)) return Step::Answer;
      continue;
    }
    switch (status) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        if (front.kind == Item::Kind::Prepare) {
          prepareMade_ = true;
        } else if (!current_.result) {
          current_.result = std::move(r);
        }
        break;
      case PGRES_PIPELINE_ABORTED:
        current_.aborted = true;
        break;
      default:
        if (PQstatus(pg_) != CONNECTION_OK) {
          answer.error = resultError(r.get());
          return Step::Lost;
        }
        if (!current_.error) {
          current_.error = resultError(r.get());
          current_.refused = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
        }
        break;
    }
  }
  return Step::Idle;
}

bool Pipeline::finishFront(Answer& answer) {
  Item item = items_.pop();
  if (item.kind == Item::Kind::Prepare) {
    // A statement the server prepared stays prepared even when its run fails.
    cache_.settle(item.name, prepareMade_ && !current_.error && !current_.aborted);
    prepareMade_ = false;
    return false;
  }
  if (current_.error && item.cached && isStaleStatement(current_.error->sqlstate())) {
    current_.stale = true;
    cache_.forget(item.name);
  }
  answer = std::move(current_);
  current_ = Answer{};
  return true;
}

}  // namespace lib::pg::detail
