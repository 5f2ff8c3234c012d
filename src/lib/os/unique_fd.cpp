// The closing of owned descriptors.
#include "lib/os/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace lib::os {

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  if (old < 0 || old == fd) return;
  int saved = errno;
  // Never retried: on Linux the descriptor is gone even when close reports EINTR, and a retry
  // could close one that another thread has opened since.
  ::close(old);
  errno = saved;
}

std::shared_ptr<const int> share(UniqueFd fd) {
  auto owner = std::make_shared<UniqueFd>(std::move(fd));
  // Aliasing: the int inside the owner, kept alive by it.
  return std::shared_ptr<const int>(owner, &owner->fd_);
}

}  // namespace lib::os
