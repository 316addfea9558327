// RequestIntake on its own, on a slab, a steady wheel and a cancel queue of
// the test's: what the intake of each request does to a node (placed with
// its sequence, cancelled into the queue, refused while a cancel is owed),
// in push order, within its limit, and a caller over the bound on the
// driver's thread taking requests in itself instead of waiting.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NodeLists.h"
#include "PolledClocks.h"
#include "RequestIntake.h"
#include "StartSequence.h"
#include "Sync.h"
#include "TimerCore.h"
#include "TimerSlab.h"

namespace {

using namespace Quorin::Time::Service::Detail;

constexpr unsigned kSlotShift = 20;
constexpr std::int64_t kFar = std::int64_t{1} << 40;

class RequestIntakeTest : public ::testing::Test {
 protected:
  explicit RequestIntakeTest(std::uint32_t bound = 64)
      : intake_(RequestIntake::Parts{slab_, steady_, polled_, cancelled_, sequence_, mutex_,
                                     driver_, stopping_, repoll_, false},
                bound) {}

  // A start request of `owner_`, as a starting thread queues it.
  std::uint32_t QueueStart(std::int64_t due = kFar) {
    const std::uint32_t index = slab_.Acquire();
    TimerNode& node = slab_.At(index);
    node.wheel.due = due;
    node.intake = kStartQueued;
    node.Publish(&owner_);
    intake_.QueueStart(index);
    return index;
  }
  // A Cancel that wins, then queues its request.
  void QueueCancel(std::uint32_t index) {
    TimerNode& node = slab_.At(index);
    ASSERT_TRUE(node.TryCancel(node.Generation(), &owner_));
    intake_.QueueCancel(index);
  }
  std::size_t TakeIn(std::size_t limit = static_cast<std::size_t>(-1)) {
    RequestIntake::Lock lock(mutex_);
    return intake_.TakeIn(lock, limit);
  }
  std::vector<std::uint32_t> Pending() const {
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = owner_.pending.head; i != kNoNode; i = slab_.At(i).ownerNext) {
      order.push_back(i);
    }
    return order;
  }

  TimerSlab slab_;
  ClockWheel steady_{SlabWheelHooks{&slab_}, kSlotShift, 0};
  PolledClocks polled_{slab_};
  CancelQueue cancelled_{slab_};
  StartSequence sequence_;
  Mutex mutex_;
  Atomic<std::thread::id> driver_{};
  Atomic<bool> stopping_{false};
  bool repoll_ = false;
  TimerCore owner_{nullptr};
  RequestIntake intake_;
};

TEST_F(RequestIntakeTest, StartsArePlacedInPushOrderWithTheirSequences) {
  const std::uint32_t a = QueueStart();
  const std::uint32_t b = QueueStart();
  const std::uint32_t c = QueueStart();
  EXPECT_FALSE(intake_.Empty());
  EXPECT_TRUE(intake_.AnyQueued());
  EXPECT_EQ(TakeIn(), 3U);
  EXPECT_TRUE(intake_.Empty());
  EXPECT_FALSE(intake_.AnyQueued());
  EXPECT_EQ(Pending(), (std::vector<std::uint32_t>{a, b, c}));
  EXPECT_EQ(slab_.At(a).wheel.sequence, 0U);
  EXPECT_EQ(slab_.At(c).wheel.sequence, 2U);
  EXPECT_EQ(sequence_.Next(std::memory_order_relaxed), 3U);
  EXPECT_EQ(steady_.Size(), 3U);
  for (const std::uint32_t index : {a, b, c}) EXPECT_EQ(slab_.At(index).intake, kTakenIn);
}

TEST_F(RequestIntakeTest, ACancelOfAPlacedStartMovesItToTheCancelQueue) {
  const std::uint32_t a = QueueStart();
  const std::uint32_t b = QueueStart();
  TakeIn();
  QueueCancel(b);
  QueueCancel(a);
  EXPECT_EQ(TakeIn(), 2U);
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(steady_.Size(), 0U) << "out of the wheel";
  ASSERT_EQ(cancelled_.Size(), 2U);
  EXPECT_EQ(cancelled_.Pop(), b) << "in Cancel order";
  EXPECT_EQ(cancelled_.Pop(), a);
  EXPECT_EQ(slab_.At(a).wheel.next, kInCancelQueue);
}

TEST_F(RequestIntakeTest, AStartCancelledWhileQueuedIsRefusedUntilItsCancelIsTakenIn) {
  const std::uint32_t a = QueueStart();
  TimerNode& node = slab_.At(a);
  ASSERT_TRUE(node.TryCancel(node.Generation(), &owner_));
  // The start request is taken in before the cancel's push.
  EXPECT_EQ(TakeIn(), 1U);
  EXPECT_EQ(node.intake, kRefused);
  EXPECT_TRUE(intake_.CancelsOwed());
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(steady_.Size(), 0U) << "never placed";
  intake_.QueueCancel(a);
  EXPECT_EQ(TakeIn(), 1U);
  EXPECT_FALSE(intake_.CancelsOwed());
  EXPECT_EQ(cancelled_.Size(), 1U);
}

TEST_F(RequestIntakeTest, TakesInNoMoreThanItsLimitAtATime) {
  for (int i = 0; i < 10; ++i) QueueStart();
  // Soft by one: a batch of each kind may be taken.
  EXPECT_LE(TakeIn(4), 5U);
  EXPECT_FALSE(intake_.Empty());
  std::size_t total = 0;
  while (!intake_.Empty()) total += TakeIn(4);
  EXPECT_EQ(Pending().size(), 10U);
  EXPECT_GE(total, 5U);
}

class SmallRequestIntakeTest : public RequestIntakeTest {
 protected:
  SmallRequestIntakeTest() : RequestIntakeTest(2) {}
};

TEST_F(SmallRequestIntakeTest, TheDriverOverTheBoundTakesRequestsInItself) {
  // Waiting for itself would never end: on the driver's thread a full ring
  // is emptied by the caller, in order.
  driver_.store(std::this_thread::get_id());
  std::vector<std::uint32_t> made;
  for (int i = 0; i < 7; ++i) made.push_back(QueueStart());
  TakeIn();
  EXPECT_EQ(Pending(), made);
}

TEST_F(SmallRequestIntakeTest, AfterStopACallerOverTheBoundTakesRequestsInItself) {
  stopping_.store(true);
  std::vector<std::uint32_t> made;
  std::thread caller([&] {
    for (int i = 0; i < 5; ++i) made.push_back(QueueStart());
  });
  caller.join();
  TakeIn();
  EXPECT_EQ(Pending(), made);
}

}  // namespace
