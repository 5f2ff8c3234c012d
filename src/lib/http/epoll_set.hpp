#pragma once

// The event loop's readiness backend, an edge-triggered epoll set that knows nothing of timers,
// posted work or HTTP. The loop's thread only.

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <span>

#include "lib/http/thread_owner.hpp"
#include "lib/os/unique_fd.hpp"

namespace lib::http {

// What a descriptor is watched for and what it reports, as a set of these bits.
struct Ready {
  static constexpr std::uint32_t kReadable = 1;
  static constexpr std::uint32_t kWritable = 2;
  static constexpr std::uint32_t kPeerClosed = 4;  // the peer shut its sending side
  static constexpr std::uint32_t kBroken = 8;      // reported only: a hang-up or socket error
};

// Edge-triggered throughout: a descriptor is added once, for everything it will ever wait for,
// and never changed. Its owner keeps its own notes of whether it last found the descriptor
// drained or full, and only a new edge changes them. Level triggering would report a socket
// writable at every wait while its send buffer has room, which is nearly always, and so would
// need a system call per request to switch write interest on and off.
class EpollSet {
 public:
  struct Event {
    void* tag;
    std::uint32_t ready;  // Ready bits
  };

  // owner: the thread of the loop the set belongs to; it must outlive the set.
  explicit EpollSet(const ThreadOwner& owner);
  EpollSet(const EpollSet&) = delete;
  EpollSet& operator=(const EpollSet&) = delete;

  // The errno of a set that could not be made; 0 when it works.
  int error() const { return err_; }

  // Watches fd for the Ready bits in interest; its events carry tag. The kernel's refusal is
  // fatal: it means a broken environment (no memory, the watch limit reached) or descriptor.
  void add(int fd, std::uint32_t interest, void* tag);

  // The events of one wait of at most timeoutMs (-1: no limit); none when a signal broke the
  // wait. Any other failure is fatal. Valid until the next wait.
  std::span<const Event> wait(int timeoutMs);

 private:
  static constexpr int kBatch = 128;
  // Read only by the asserts, which release builds leave out.
  [[maybe_unused]] const ThreadOwner& owner_;
  os::UniqueFd fd_;
  int err_ = 0;
  std::array<epoll_event, kBatch> raw_;
  std::array<Event, kBatch> events_;
};

}  // namespace lib::http
