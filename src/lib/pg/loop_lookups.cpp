// Lookups on an event loop's own connection. The loop's thread only; the connect thread hands
// its connection back through the port's post.
#include "lib/pg/loop_lookups.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/pg/call.hpp"
#include "lib/pg/conn.hpp"
#include "lib/pg/row.hpp"

namespace lib::pg {

using detail::Conn;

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
  // What the server will answer next, in order.
  struct Expected {
    enum class Kind { Prepare, Statement, Sync } kind;
    std::string name;  // the prepared statement's, empty when unprepared
    Lookup lookup;     // its SQL text for a prepare
  };

  Impl(std::shared_ptr<Pool> p, LoopPort& lp) : pool(std::move(p)), port(lp) {}
  ~Impl();

  void lookup(Lookup l);
  void send();
  void onReady();
  void onTimer();
  bool drain();
  void finishFront();
  void handOver(Lookup l) {
    pool->sharedLookupAsync(l.deadline, l.sql, l.params, std::move(l.then));
  }
  void lose();
  void armTimer(const std::deque<Expected>& items, std::size_t from);
  void startConnect();
  void adopt(Result<std::unique_ptr<Conn>> c);

  const std::shared_ptr<Pool> pool;
  LoopPort& port;
  std::unique_ptr<Conn> conn;
  std::vector<Lookup> queued;     // sent when the round ends
  std::deque<Expected> expected;  // sent, not yet fully answered
  detail::ResultHandle kept;      // the front item's first result
  bool failed = false;            // the front item failed on the server, or was skipped
  bool roundEndAsked = false;
  bool writeBlocked = false;
  std::optional<Clock::time_point> timerAt;
  std::thread connector;
  bool connecting = false;
  Clock::time_point lastConnect{};
};

LoopLookups::Impl::~Impl() {
  if (connector.joinable()) connector.join();
  for (auto& e : expected) {
    if (e.kind == Expected::Kind::Statement) handOver(std::move(e.lookup));
  }
  for (auto& l : queued)
    handOver(std::move(l));
}

void LoopLookups::Impl::lookup(Lookup l) {
  if (conn == nullptr || Clock::now() >= l.deadline) {
    // The shared path answers it, and fails it at once when its time is up.
    if (conn == nullptr) startConnect();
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
// lot, which reads only.
void LoopLookups::Impl::send() {
  roundEndAsked = false;
  std::vector<Lookup> batch;
  batch.swap(queued);
  if (batch.empty()) return;
  if (conn == nullptr) {
    for (auto& l : batch)
      handOver(std::move(l));
    return;
  }
  PGconn* pg = conn->pg.get();
  std::size_t from = expected.size();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Lookup& l = batch[i];
    std::string name;
    bool ok = true;
    if (auto p = conn->prepared.find(l.sql); p != conn->prepared.end()) {
      name = p->second;
    } else if (conn->prepared.size() < detail::kMaxPrepared) {
      name = "l" + std::to_string(++conn->statements);
      ok = PQsendPrepare(pg, name.c_str(), l.sql.c_str(), static_cast<int>(l.params.size()),
                         nullptr) != 0;
      if (ok) {
        conn->prepared.emplace(l.sql, name);
        expected.push_back({Expected::Kind::Prepare, name, Lookup{.sql = l.sql}});
      }
    }
    ok = ok && detail::sendStatement(pg, name, l.sql, l.params) != 0;
    if (!ok) {
      for (std::size_t j = i; j < batch.size(); ++j)
        handOver(std::move(batch[j]));
      lose();
      return;
    }
    expected.push_back({Expected::Kind::Statement, std::move(name), std::move(l)});
  }
  // libpq before 17 flushes at the sync too; a full socket leaves the rest for onReady.
  if (PQpipelineSync(pg) == 0) {
    lose();
    return;
  }
  expected.push_back({Expected::Kind::Sync, {}, {}});
  int flushed = PQflush(pg);
  if (flushed < 0) {
    lose();
    return;
  }
  writeBlocked = flushed == 1;
  armTimer(expected, from);
}

void LoopLookups::Impl::onReady() {
  if (conn == nullptr) return;  // an event of a connection already closed
  PGconn* pg = conn->pg.get();
  if (writeBlocked) {
    int flushed = PQflush(pg);
    if (flushed < 0) {
      lose();
      return;
    }
    writeBlocked = flushed == 1;
  }
  while (true) {
    if (PQconsumeInput(pg) == 0) {
      lose();
      return;
    }
    if (!drain() || expected.empty()) return;
    // Edge-triggered, and libpq reads once per call: an answer longer than its free buffer
    // leaves bytes in the socket that no new edge announces. Rare, since answers are short.
    char b;
    if (::recv(PQsocket(pg), &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
  }
}

// Takes every result that has arrived. False when the connection was lost on the way.
bool LoopLookups::Impl::drain() {
  PGconn* pg = conn->pg.get();
  while (!expected.empty() && PQisBusy(pg) == 0) {
    detail::ResultHandle r(PQgetResult(pg));
    const bool atSync = expected.front().kind == Expected::Kind::Sync;
    const bool isSync = r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC;
    if (atSync != isSync) {
      // Out of step with what was sent: nothing read from here on can be trusted.
      lose();
      return false;
    }
    if (atSync) {
      expected.pop_front();
      continue;
    }
    if (!r) {
      finishFront();
      continue;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        if (!kept) kept = std::move(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        failed = true;
        break;
      default:
        if (PQstatus(pg) != CONNECTION_OK) {
          lose();
          return false;
        }
        failed = true;
        break;
    }
  }
  return true;
}

void LoopLookups::Impl::finishFront() {
  Expected e = std::move(expected.front());
  expected.pop_front();
  detail::ResultHandle r = std::move(kept);
  const bool bad = std::exchange(failed, false) || !r;
  if (bad) {
    // Prepared afresh next time: the statement may be gone, or never have been made.
    auto p = conn->prepared.find(e.lookup.sql);
    if (p != conn->prepared.end() && p->second == e.name) conn->prepared.erase(p);
  }
  if (e.kind == Expected::Kind::Prepare) return;
  if (bad) {
    handOver(std::move(e.lookup));
    return;
  }
  e.lookup.then(detail::firstRow(r.get()));
}

void LoopLookups::Impl::lose() {
  // Closing the socket takes it out of the loop's set.
  conn.reset();
  kept.reset();
  failed = false;
  writeBlocked = false;
  std::deque<Expected> out;
  out.swap(expected);
  for (auto& e : out) {
    if (e.kind == Expected::Kind::Statement) handOver(std::move(e.lookup));
  }
  startConnect();
}

void LoopLookups::Impl::armTimer(const std::deque<Expected>& items, std::size_t from) {
  std::optional<Clock::time_point> earliest;
  for (std::size_t i = from; i < items.size(); ++i) {
    if (items[i].kind != Expected::Kind::Statement) continue;
    if (!earliest || items[i].lookup.deadline < *earliest) earliest = items[i].lookup.deadline;
  }
  if (!earliest || (timerAt && *timerAt <= *earliest)) return;
  timerAt = earliest;
  port.wakeAt(*earliest);
}

void LoopLookups::Impl::onTimer() {
  timerAt.reset();
  auto now = Clock::now();
  for (const auto& e : expected) {
    if (e.kind == Expected::Kind::Statement && e.lookup.deadline <= now) {
      // A caller's time ran out while the server stayed silent: the connection is of no use
      // now, and the shared path fails what is overdue at once.
      lose();
      return;
    }
  }
  armTimer(expected, 0);
}

void LoopLookups::Impl::startConnect() {
  auto now = Clock::now();
  if (connecting || conn != nullptr || now - lastConnect < kConnectEvery) return;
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
  connecting = false;
  if (!c) return;  // the next lookup asks again, a second after this attempt
  PGconn* pg = (*c)->pg.get();
  if (PQenterPipelineMode(pg) == 0) return;
  conn = std::move(*c);
  port.watch(PQsocket(pg));
}

LoopLookups::LoopLookups(std::shared_ptr<Pool> pool, LoopPort& port)
    : impl_(std::make_shared<Impl>(std::move(pool), port)) {
  tServing = this;
  impl_->startConnect();
}

LoopLookups::~LoopLookups() {
  if (tServing == this) tServing = nullptr;
}

LoopLookups* LoopLookups::forThread(const Pool& pool) {
  return tServing != nullptr && tServing->impl_->pool.get() == &pool ? tServing : nullptr;
}

void LoopLookups::lookup(Clock::time_point deadline, std::string_view sql, const Params& params,
                         Then then) {
  impl_->lookup(Impl::Lookup{std::string(sql), params, deadline, std::move(then)});
}

void LoopLookups::onReady() {
  impl_->onReady();
}

void LoopLookups::onRoundEnd() {
  impl_->send();
}

void LoopLookups::onTimer() {
  impl_->onTimer();
}

}  // namespace lib::pg
