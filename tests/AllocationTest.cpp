// Allocation counts and allocation failure. Linked with the counting
// operator new, which is per thread: every check runs on the test's thread.
#include <core/TimerSimple.h>
#include <time/Chronometer.h>
#include <time/ClockFactory.h>
#include <time/SteadyClock.h>
#include <time/SystemClock.h>
#include <time/Timer.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "AllocationCounter.h"
#include "RecordingTimer.h"

namespace {
using Quorin::Core::TimerSimple;
using Quorin::TestSupport::AllocationHooksActive;
using Quorin::TestSupport::AllocationScope;
using Quorin::TestSupport::FailNthAllocation;
using Quorin::TestSupport::RecordingTimer;
using Quorin::Time::Chronometer;
using Quorin::Time::ClockFactory;
using Quorin::Time::Duration;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::SteadyClock;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;

// Skips the test when the counting operator new is not linked in, as the counts would then mean
// nothing. TearDown disarms a failure that a test ending early may have left set, so it can't hit
// a later test.
class AllocationHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AllocationHooksActive()) GTEST_SKIP() << "the counting operator new is not in use";
  }
  void TearDown() override { FailNthAllocation(0); }
};
using StartAllocation = AllocationHooks;
using ClockAllocation = AllocationHooks;
using ClockFactoryAllocation = AllocationHooks;

// Starts `timer` with copies of the callbacks, making the n-th allocation
// inside Start fail, for n = 1, 2, ... until Start succeeds. Every failed Start
// throws std::bad_alloc, never reaches StartWithReason and leaves nothing
// allocated. Returns the number of allocations Start made when it succeeded.
template <typename Interface, typename TimeValue>
std::size_t StartUntilItSucceeds(const std::function<void()>& first,
                                 const std::function<void()>& second) {
  RecordingTimer<Interface, TimeValue> timer;
  const TimeValue time{};
  // The bound ends the loop if Start keeps failing; the failure is then reported below.
  for (std::size_t n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    // One timer serves all the attempts, so the count has to restart for each.
    timer.calls = 0;
    bool failed = false;
    // Opened before the callbacks are copied and read after the copies are gone, so Live covers
    // whatever an attempt left behind.
    const AllocationScope scope;
    std::size_t inStart = 0;
    {
      std::function<void()> firstCopy = first;
      std::function<void()> secondCopy = second;
      // Opened and armed only after the copies exist: their own allocations are neither counted as
      // Start's nor able to use up the n-th failure.
      const AllocationScope startScope;
      FailNthAllocation(n);
      try {
        static_cast<Interface&>(timer).Start(time, std::move(firstCopy), std::move(secondCopy));
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      // Disarmed before the expectations below, which may allocate themselves.
      FailNthAllocation(0);
      inStart = startScope.Allocations();
    }
    if (failed) {
      EXPECT_EQ(timer.calls, 0);
      EXPECT_EQ(scope.Live(), 0);
      continue;
    }
    EXPECT_EQ(timer.calls, 1);
    // The recorder still holds the completion it was given; it must be dropped before Live can
    // reach zero.
    timer.completion = nullptr;
    EXPECT_EQ(scope.Live(), 0);
    // If Start makes 2 allocations, attempts 1 and 2 fail and attempt 3 succeeds, so inStart is 2
    // and n is 3. A difference would mean that some failed allocation did not surface as
    // std::bad_alloc.
    EXPECT_EQ(inStart, n - 1) << "each allocation of Start failed once";
    return inStart;
  }
  ADD_FAILURE() << "Start never succeeded";
  return 0;
}

TEST_F(StartAllocation, FailureLeavesNothingAndSkipsStartWithReason) {
  int runs = 0;
  const auto token = std::make_shared<int>(0);
  const std::array<char, 48> padding{};
  // Small enough for std::function's own buffer, and too large for it.
  const std::function<void()> small = [&runs] { ++runs; };
  const std::function<void()> large = [&runs, token, padding] { runs += padding[0] + 1; };
  const std::pair<std::function<void()>, std::function<void()>> callbacks[] = {
      {small, small}, {large, large}, {small, large}, {large, nullptr}, {nullptr, nullptr}};
  // The count is 6 here: token itself, the capture in large, and the four copies of large in
  // callbacks. Any higher count after an attempt is a leaked callback copy.
  const long held = token.use_count();
  for (const auto& [first, second] : callbacks) {
    EXPECT_GT((StartUntilItSucceeds<IDurationTimer, Duration>(first, second)), 0u);
    EXPECT_GT((StartUntilItSucceeds<IDeadlineTimer, TimePoint>(first, second)), 0u);
    EXPECT_EQ(token.use_count(), held) << "every copy made by Start is gone";
  }
  // The callbacks are only copied and stored, since no completion is invoked in this test.
  EXPECT_EQ(runs, 0);
}

// The lambda captures one reference and fits std::function's own buffer, so copying it allocates
// nothing and just the two completion objects remain.
TEST_F(StartAllocation, SmallCallbacksCostTwoAllocations) {
  int runs = 0;
  const std::function<void()> small = [&runs] { ++runs; };
  // The local completion callback and the copy handed to StartWithReason.
  EXPECT_EQ((StartUntilItSucceeds<IDurationTimer, Duration>(small, small)), 2u);
  // A null second callback saves nothing, because the dispatcher holds two std::function members
  // whether or not they are empty.
  EXPECT_EQ((StartUntilItSucceeds<IDeadlineTimer, TimePoint>(small, nullptr)), 2u);
}

TEST_F(ClockAllocation, ReadingsAllocateNothing) {
  const SteadyClock steady;
  const SystemClock wall;
  const Chronometer chronometer;
  std::int64_t counter = 0;
  // Opened after the clocks are built, so their construction is not measured.
  const AllocationScope scope;
  steady.Now();
  wall.Now();
  chronometer.GetCurrentTimeStamp();
  {
    // The inner block ends the timer's life before the counts are read, so its construction and
    // destruction are both covered.
    const TimerSimple timer(counter);
    timer.Elapsed();
  }
  EXPECT_EQ(scope.Allocations(), 0u);
  EXPECT_EQ(scope.Deallocations(), 0u);
}

// Each ClockFactory creator, called on a factory.
const std::function<std::shared_ptr<void>(ClockFactory&)> kCreators[] = {
    [](ClockFactory& f) { return std::shared_ptr<void>(f.CreateSteadyClock()); },
    [](ClockFactory& f) { return std::shared_ptr<void>(f.CreateSystemClock()); },
    [](ClockFactory& f) { return std::shared_ptr<void>(f.CreateChronometer()); },
};

// Converting to shared_ptr<void> shares the existing control block and adds no allocation, so the
// count is the creator's own.
TEST_F(ClockFactoryAllocation, OneAllocationPerObject) {
  ClockFactory factory;
  for (const auto& create : kCreators) {
    const AllocationScope scope;
    auto object = create(factory);
    EXPECT_EQ(scope.Allocations(), 1u);
    // Released by hand, because object would otherwise outlive the Live check.
    object.reset();
    EXPECT_EQ(scope.Live(), 0);
  }
}

TEST_F(ClockFactoryAllocation, FailureThrowsBadAllocAndLeaksNothing) {
  ClockFactory factory;
  for (const auto& create : kCreators) {
    const AllocationScope scope;
    // Each creator makes a single allocation, so failing the first covers its one point of
    // failure.
    FailNthAllocation(1);
    EXPECT_THROW(create(factory), std::bad_alloc);
    FailNthAllocation(0);
    EXPECT_EQ(scope.Live(), 0);
  }
}

}  // namespace
