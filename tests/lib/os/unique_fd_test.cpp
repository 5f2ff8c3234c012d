// UniqueFd: each descriptor closed exactly once, by whichever owner holds it last, and never
// one it has given away.

#include "lib/os/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lib::os {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesOnceWhereverOwnershipGoes) {
  int raw = openNull();
  {
    UniqueFd a(raw);
    EXPECT_TRUE(a);
    EXPECT_EQ(a.get(), raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from owner holds nothing
    EXPECT_EQ(a.get(), -1);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    auto& alias = c;
    c = std::move(alias);  // onto itself: keeps it
    EXPECT_TRUE(isOpen(raw));
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, ReleaseAndReset) {
  int first = openNull();
  int second = openNull();
  UniqueFd fd(first);
  fd.reset(second);
  EXPECT_FALSE(isOpen(first));
  EXPECT_TRUE(isOpen(second));
  fd.reset(second);  // the one it holds: not closed under it
  EXPECT_TRUE(isOpen(second));
  int given = fd.release();
  EXPECT_EQ(given, second);
  EXPECT_FALSE(fd);
  fd.reset();
  EXPECT_TRUE(isOpen(second)) << "released: no longer the owner's to close";
  ::close(second);
  // Assigning over a held descriptor closes it.
  int third = openNull();
  UniqueFd held(third);
  held = UniqueFd(openNull());
  EXPECT_FALSE(isOpen(third));
}

TEST(UniqueFd, EmptyAndFailedOpensCloseNothing) {
  UniqueFd none;
  EXPECT_FALSE(none);
  UniqueFd failed(::open("/nonexistent/file", O_RDONLY));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.get(), -1);
}

TEST(UniqueFd, ClosingKeepsErrno) {
  UniqueFd fd(openNull());
  errno = ENOENT;
  fd.reset();
  EXPECT_EQ(errno, ENOENT);
}

TEST(Share, LastCopyCloses) {
  int raw = openNull();
  auto first = share(UniqueFd(raw));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, raw);
  auto second = first;
  first.reset();
  EXPECT_TRUE(isOpen(raw));
  EXPECT_EQ(*second, raw);
  second.reset();
  EXPECT_FALSE(isOpen(raw));
}

}  // namespace
}  // namespace lib::os
