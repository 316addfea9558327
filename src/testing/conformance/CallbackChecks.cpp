// CallbackChecks.cpp: the checks of what callbacks may do, and of empty ones (contract points 6 and
// 7).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "conformance/Checks.h"
#include "conformance/Expect.h"

namespace Quorin::Time::Testing::ConformanceDetail {

// The assertion macros each count as branches, and the checks name their
// starts by small numbers (start 0, start 1, ...).
// NOLINTBEGIN(readability-function-cognitive-complexity,readability-magic-numbers)

// Contract point 6: a callback may start and cancel, destroy another timer and
// destroy its own; a destroyed timer's starts have completed when its
// destructor returns, even inside a callback.
void Checks::CallbacksMayStartCancelAndDestroyTimers() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  std::shared_ptr<IDeadlineTimer> own = factory.CreateDeadlineTimer(steady);
  std::shared_ptr<IDurationTimer> other = factory.CreateDurationTimer();
  const std::shared_ptr<IDurationTimer> survivor = factory.CreateDurationTimer();
  TimerId* const cancelled =
      survivor->StartWithReason(ConformanceDetail::kFar, this->journal_->For(1));
  ASSERT_NE(other->StartWithReason(ConformanceDetail::kFar, this->journal_->For(2)), nullptr);
  ASSERT_NE(own->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(3)),
            nullptr);
  std::atomic<bool> done{false};
  bool cancelledIt = false;
  int completedOnDestruction = 0;
  // The callback may run before Start returns; it waits for that, since it
  // destroys the timer being started.
  ConformanceDetail::Latch started;
  const auto callback = [&](Reason) {
    if (!started.Wait()) return;
    cancelledIt = survivor->Cancel(cancelled);
    survivor->StartWithReason(Duration::zero(), this->journal_->For(4));
    own->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(5));
    other.reset();
    completedOnDestruction += this->journal_->TimesCompleted(2);
    own.reset();  // from inside one of its own callbacks
    completedOnDestruction += this->journal_->TimesCompleted(3) + this->journal_->TimesCompleted(5);
    done.store(true);
  };
  TimerId* const first = own->StartWithReason(steady->Now(), this->journal_->For(0, callback));
  started.Signal();
  ASSERT_NE(first, nullptr);
  this->PumpUntil([&] { return done.load(); }, "a callback destroying its own timer");
  EXPECT_TRUE(cancelledIt);
  EXPECT_EQ(completedOnDestruction, 3) << "a destroyed timer's starts had not completed";
  EXPECT_TRUE(this->Eventually([&] { return this->journal_->Count() == 6; }));
  const std::array<Reason, 6> expected = {Reason::FirstOutcome,  Reason::SecondOutcome,
                                          Reason::SecondOutcome, Reason::SecondOutcome,
                                          Reason::FirstOutcome,  Reason::SecondOutcome};
  for (int start = 0; start < 6; ++start) {
    EXPECT_TRUE(this->CompletedOnce(start, expected.at(static_cast<std::size_t>(start))));
  }
}

// Contract points 3 and 6: a callback may destroy the factory; every pending
// start then completes once with SecondOutcome, and the timers that outlive
// the factory stay safe to use.
void Checks::ACallbackMayDestroyTheFactory() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  TimerId* const pending =
      timer->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(1));
  TimerId* const pendingDelay =
      delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(2));
  std::atomic<bool> done{false};
  TimerId* late = nullptr;
  // The callback may run before Start returns; it waits for that, since it
  // destroys the factory of the timer being started.
  ConformanceDetail::Latch started;
  const auto destroyFactory = [&](Reason) {
    if (!started.Wait()) return;
    this->driver_.DestroyFactory();
    late = delay->StartWithReason(Duration::zero(), this->journal_->For(3));
    done.store(true);
  };
  TimerId* const first =
      timer->StartWithReason(steady->Now(), this->journal_->For(0, destroyFactory));
  started.Signal();
  ASSERT_NE(first, nullptr);
  this->PumpUntil([&] { return done.load(); }, "a callback destroying the factory");
  this->factory_ = nullptr;
  EXPECT_TRUE(
      this->Awaited([&] { return this->journal_->Count() == (late != nullptr ? 4U : 3U); }));
  ASSERT_FALSE(this->journal_->Order().empty());
  EXPECT_EQ(this->journal_->Order().front(), 0);
  for (int start = 1; start < 4; ++start) {
    if (start == 3 && late == nullptr) continue;
    EXPECT_TRUE(this->CompletedOnce(start, Reason::SecondOutcome));
  }
  EXPECT_FALSE(timer->IsPending(pending));
  EXPECT_FALSE(timer->Cancel(pending));
  EXPECT_FALSE(delay->Cancel(pendingDelay));
}

// Contract point 7: an empty completion callback is accepted and completes as
// usual, with nothing to run, however the start ends; the timers go on
// working afterwards.
void Checks::EmptyCompletionCallbacksCompleteAsUsual() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  std::shared_ptr<IDurationTimer> doomed = factory.CreateDurationTimer();
  TimerId* const expires = timer->StartWithReason(steady->Now(), {});
  TimerId* const delayExpires = delay->StartWithReason(Duration::zero(), {});
  TimerId* const cancelled = delay->StartWithReason(ConformanceDetail::kFar, {});
  ASSERT_NE(expires, nullptr);
  ASSERT_NE(delayExpires, nullptr);
  ASSERT_NE(cancelled, nullptr);
  EXPECT_NE(doomed->StartWithReason(ConformanceDetail::kFar, {}), nullptr);
  EXPECT_TRUE(delay->Cancel(cancelled));
  doomed.reset();
  EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kStep, [&] {
    return !timer->IsPending(expires) && !delay->IsPending(delayExpires);
  }));
  ASSERT_NE(timer->StartWithReason(steady->Now(), this->journal_->For(0)), nullptr);
  ASSERT_NE(delay->StartWithReason(Duration::zero(), this->journal_->For(1)), nullptr);
  EXPECT_TRUE(
      this->AdvanceUntil(ConformanceDetail::kStep, [&] { return this->journal_->Count() == 2; }));
  for (const ConformanceDetail::Completion& done : this->journal_->All()) {
    EXPECT_EQ(done.reason, Reason::FirstOutcome) << "start " << done.start;
  }
}

// NOLINTEND(readability-function-cognitive-complexity,readability-magic-numbers)

}  // namespace Quorin::Time::Testing::ConformanceDetail
