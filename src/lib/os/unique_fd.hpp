// UniqueFd, the one owner of a file descriptor: whatever holds one closes it exactly once. Any
// thread; an owner is used by one thread at a time, as any value is.
#pragma once

#include <memory>
#include <utility>

namespace lib::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes fd over; a negative fd is no descriptor (so a failed open() can be wrapped as it is).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up unclosed; the caller owns it now.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead. errno is left as it was, so that
  // an owner going out of scope between a failed call and the reading of errno cannot change it.
  void reset(int fd = -1) noexcept;

 private:
  friend std::shared_ptr<const int> share(UniqueFd fd);
  int fd_ = -1;
};

// The descriptor owned jointly, for a body segment an answer sends later or a file several
// parts of one answer read: every copy reads the same number, and the last copy to go closes it.
std::shared_ptr<const int> share(UniqueFd fd);

}  // namespace lib::os
