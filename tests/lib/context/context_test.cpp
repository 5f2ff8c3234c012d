/*
 * Pins down how a Context derived from another takes over its deadline, cancellation and values.
 * Deriving returns a new Context and leaves the one it came from as it was. A Canceller stays with
 * the caller and ends the contexts attached to it along with their descendants; done() and err()
 * then report that it ended and why.
 */
#include "lib/context/context.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace lib {
namespace {

using namespace std::chrono_literals;

const ContextKey kName{"name"};
const ContextKey kOther{"other"};

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_EQ(bg.value<int>(kName), nullptr);
}

TEST(Context, ChildrenKeepTheEarliestDeadline) {
  auto now = Clock::now();
  Context parent = Context::background().withDeadline(now + 10s);
  EXPECT_EQ(parent.withDeadline(now + 20s).deadline(), now + 10s) << "a later one cannot extend";
  EXPECT_EQ(parent.withDeadline(now + 5s).deadline(), now + 5s);
  Canceller c;
  EXPECT_EQ(parent.withCancel(c).deadline(), now + 10s);
  EXPECT_EQ(parent.withValue(kName, std::make_shared<const int>(1)).deadline(), now + 10s);

  // A deadline already in the past makes the context done at once, with no wait for a timer.
  Context past = Context::background().withDeadline(now - 1ms);
  EXPECT_TRUE(past.done());
  EXPECT_TRUE(is(past.err(), ErrDeadlineExceeded));
}

TEST(Context, CancellationReachesDescendantsOnly) {
  Canceller c;
  Context root = Context::background().withTimeout(1h);
  Context cancellable = root.withCancel(c);
  Context child = cancellable.withValue(kName, std::make_shared<const int>(7));
  EXPECT_FALSE(child.done());
  c.cancel();
  c.cancel();  // twice is harmless
  EXPECT_TRUE(c.cancelled());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), ErrCanceled)) << "cancelled wins over a deadline not yet passed";
  EXPECT_FALSE(root.done()) << "the parent is untouched";
  EXPECT_EQ(*child.value<int>(kName), 7);
}

TEST(Context, CancelFromAnotherThreadIsSeen) {
  Canceller c;
  Context ctx = Context::background().withCancel(c);
  std::thread t([&] { c.cancel(); });
  // The join orders the cancel before the read below, so done() can be checked once without
  // polling.
  t.join();
  EXPECT_TRUE(ctx.done());
}

// b's value hides a's for the same key, yet a still reads 1 because b is a separate context.
TEST(Context, NearestValueWinsAndKeysAreDistinct) {
  Context a = Context::background().withValue(kName, std::make_shared<const int>(1));
  Context b = a.withValue(kName, std::make_shared<const int>(2));
  EXPECT_EQ(*a.value<int>(kName), 1);
  EXPECT_EQ(*b.value<int>(kName), 2);
  EXPECT_EQ(b.value<int>(kOther), nullptr) << "a key with the same type but another identity";
}

}  // namespace
}  // namespace lib
