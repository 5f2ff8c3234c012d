// Lookups on an event loop's own connection, sent and read by the pipeline's loop driver. The
// loop's thread only (asserted); the connect thread hands its connection back through the port's
// post.
#include "lib/pg/loop_lookups.hpp"

#include <pthread.h>

#include <cassert>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/pg/conn.hpp"
#include "lib/pg/fifo.hpp"
#include "lib/pg/pipeline.hpp"
#include "lib/pg/pipeline_loop.hpp"
#include "lib/pg/row.hpp"

namespace lib::pg {

using detail::Conn;
using detail::LoopPipeline;
using detail::Pipeline;

namespace {

thread_local LoopLookups* tServing = nullptr;

// A database that refuses connections is asked again no sooner than this.
constexpr auto kConnectEvery = std::chrono::seconds(1);
// A connect that takes longer gives up; lookups meanwhile take the shared path.
constexpr auto kConnectTimeout = std::chrono::seconds(2);

}  // namespace

struct LoopLookups::Impl : std::enable_shared_from_this<Impl> {
  struct Lookup {
    std::string sql;
    Params params;
    Clock::time_point deadline;
    Then then;
  };

  Impl(std::shared_ptr<Pool> p, LoopPort& lp) : pool(std::move(p)), port(lp) {}
  ~Impl();

  bool inThread() const { return thread == std::this_thread::get_id(); }

  void lookup(Lookup l);
  void send();
  void onReady();
  void onTimer();
  void finishFront(Pipeline::Answer& answer);
  void handOver(Lookup l) {
    pool->sharedLookupAsync(l.deadline, l.sql, l.params, std::move(l.then));
  }
  void lose();
  void armTimer(std::size_t from);
  void startConnect();
  void adopt(Result<std::unique_ptr<Conn>> c);

  const std::shared_ptr<Pool> pool;
  LoopPort& port;
  // The loop's: the thread that made this, which the thread-local tServing ties it to.
  const std::thread::id thread = std::this_thread::get_id();
  std::unique_ptr<LoopPipeline> pipe;  // null while there is no connection
  std::vector<Lookup> queued;          // sent when the round ends
  std::vector<Lookup> sending;         // the round being sent (kept for its storage)
  detail::Fifo<Lookup> out;            // sent and not yet answered, in order
  bool roundEndAsked = false;
  std::optional<Clock::time_point> timerAt;
  std::thread connector;
  bool connecting = false;
  Clock::time_point lastConnect{};
};

LoopLookups::Impl::~Impl() {
  if (connector.joinable()) connector.join();
  for (auto& l : out)
    handOver(std::move(l));
  for (auto& l : queued)
    handOver(std::move(l));
}

void LoopLookups::Impl::lookup(Lookup l) {
  if (pipe == nullptr || Clock::now() >= l.deadline) {
    // The shared path answers it, and fails it at once when its time is up.
    if (pipe == nullptr) startConnect();
    handOver(std::move(l));
    return;
  }
  queued.push_back(std::move(l));
  if (!roundEndAsked) {
    roundEndAsked = true;
    port.atRoundEnd();
  }
}

// The round's lookups go out under one sync: one write, and one implicit transaction for the
// lot, which reads only. A lookup made while they go (by a callback of one handed over) waits for
// the next round.
void LoopLookups::Impl::send() {
  roundEndAsked = false;
  sending.clear();
  sending.swap(queued);
  if (sending.empty()) return;
  if (pipe == nullptr) {
    for (auto& l : sending)
      handOver(std::move(l));
    return;
  }
  std::size_t from = out.size();
  for (std::size_t i = 0; i < sending.size(); ++i) {
    Lookup& l = sending[i];
    if (pipe->send(l.sql, l.params) != Pipeline::Queued::Statement) {
      for (std::size_t j = i; j < sending.size(); ++j)
        handOver(std::move(sending[j]));
      lose();
      return;
    }
    out.push(std::move(l));
  }
  if (!pipe->sync()) {
    lose();
    return;
  }
  armTimer(from);
}

void LoopLookups::Impl::onReady() {
  if (pipe == nullptr) return;  // an event of a connection already closed
  if (!pipe->onReady()) {
    lose();
    return;
  }
  Pipeline::Answer answer;
  while (true) {
    switch (pipe->next(answer)) {
      case Pipeline::Step::Answer:
        finishFront(answer);
        break;
      case Pipeline::Step::Synced:
        break;
      case Pipeline::Step::Busy:
      case Pipeline::Step::Idle:
        return;
      case Pipeline::Step::Lost:
      case Pipeline::Step::OutOfStep:
        // Nothing read from here on can be trusted.
        lose();
        return;
    }
  }
}

void LoopLookups::Impl::finishFront(Pipeline::Answer& answer) {
  assert(!out.empty());
  Lookup l = out.pop();
  if (answer.error || answer.aborted || !answer.result) {
    handOver(std::move(l));
    return;
  }
  l.then(detail::firstRow(answer.result.get()));
}

void LoopLookups::Impl::lose() {
  // Closing the socket takes it out of the loop's set.
  pipe.reset();
  detail::Fifo<Lookup> lost;
  std::swap(lost, out);
  for (auto& l : lost)
    handOver(std::move(l));
  startConnect();
}

void LoopLookups::Impl::armTimer(std::size_t from) {
  std::optional<Clock::time_point> earliest;
  for (std::size_t i = from; i < out.size(); ++i) {
    if (!earliest || out[i].deadline < *earliest) earliest = out[i].deadline;
  }
  if (!earliest || (timerAt && *timerAt <= *earliest)) return;
  timerAt = earliest;
  port.wakeAt(*earliest);
}

void LoopLookups::Impl::onTimer() {
  timerAt.reset();
  auto now = Clock::now();
  for (const auto& l : out) {
    if (l.deadline <= now) {
      // A caller's time ran out while the server stayed silent: the connection is of no use
      // now, and the shared path fails what is overdue at once.
      lose();
      return;
    }
  }
  armTimer(0);
}

void LoopLookups::Impl::startConnect() {
  auto now = Clock::now();
  if (connecting || pipe != nullptr || now - lastConnect < kConnectEvery) return;
  lastConnect = now;
  connecting = true;
  if (connector.joinable()) connector.join();  // the last one, which has handed its result back
  connector = std::thread([weak = weak_from_this(), pool = pool, port = &port] {
    pthread_setname_np(pthread_self(), "pg-loop-connect");
    auto c =
        std::make_shared<Result<std::unique_ptr<Conn>>>(pool->open(Clock::now() + kConnectTimeout));
    // The loop outlives this thread: the destructor, on the loop's thread, joins it first.
    port->post([weak, c] {
      if (auto self = weak.lock()) self->adopt(std::move(*c));
    });
  });
}

void LoopLookups::Impl::adopt(Result<std::unique_ptr<Conn>> c) {
  assert(inThread());
  connecting = false;
  if (!c) return;  // the next lookup asks again, a second after this attempt
  pipe = LoopPipeline::start(std::move(*c));
  if (pipe == nullptr) return;
  port.watch(pipe->fd());
}

LoopLookups::LoopLookups(std::shared_ptr<Pool> pool, LoopPort& port)
    : impl_(std::make_shared<Impl>(std::move(pool), port)) {
  tServing = this;
  impl_->startConnect();
}

LoopLookups::~LoopLookups() {
  assert(inThread());
  if (tServing == this) tServing = nullptr;
}

bool LoopLookups::inThread() const {
  return impl_->inThread();
}

LoopLookups* LoopLookups::forThread(const Pool& pool) {
  return tServing != nullptr && tServing->impl_->pool.get() == &pool ? tServing : nullptr;
}

void LoopLookups::lookup(Clock::time_point deadline, std::string_view sql, const Params& params,
                         Then then) {
  assert(inThread());
  impl_->lookup(Impl::Lookup{std::string(sql), params, deadline, std::move(then)});
}

void LoopLookups::onReady() {
  assert(inThread());
  impl_->onReady();
}

void LoopLookups::onRoundEnd() {
  assert(inThread());
  impl_->send();
}

void LoopLookups::onTimer() {
  assert(inThread());
  impl_->onTimer();
}

}  // namespace lib::pg
