// CancelChecks.cpp: the checks of Cancel and IsPending (contract point 2).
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

// Contract points 1 and 2: Cancel returns true for a pending start, which then
// completes once with SecondOutcome, never inside Cancel: Cancel under the
// caller's own lock, which the callback takes too, does not deadlock.
void Checks::CancelCompletesWithTheSecondOutcomeOutsideCancel() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> deadline = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> onSystem = factory.CreateSystemDeadlineTimer();
  const std::shared_ptr<IClock> system = factory.CreateSystemClock();

  std::mutex callerLock;
  std::atomic<int> lockedRuns{0};
  const auto takeTheLock = [this, &callerLock, &lockedRuns](int start) {
    return [this, start, &callerLock, &lockedRuns](Reason) {
      // The journal has marked a completion inside Cancel: taking the lock
      // would deadlock; the test reports it instead.
      if (this->journal_->Of(start).front().insideCancel) return;
      const std::lock_guard<std::mutex> lock(callerLock);
      lockedRuns.fetch_add(1);
    };
  };
  struct Started {
    ITimer* timer;
    TimerId* id;
  };
  const std::vector<Started> starts = {
      {delay.get(),
       delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(0, takeTheLock(0)))},
      {deadline.get(), deadline->StartWithReason(steady->Now() + ConformanceDetail::kFar,
                                                 this->journal_->For(1, takeTheLock(1)))},
      {onSystem.get(), onSystem->StartWithReason(system->Now() + ConformanceDetail::kFar,
                                                 this->journal_->For(2, takeTheLock(2)))},
  };
  for (std::size_t i = 0; i < starts.size(); ++i) {
    ASSERT_NE(starts[i].id, nullptr);
    ASSERT_TRUE(starts[i].timer->IsPending(starts[i].id)) << "start " << i;
    {
      const std::lock_guard<std::mutex> lock(callerLock);
      EXPECT_TRUE(this->journal_->Cancel(*starts[i].timer, starts[i].id)) << "start " << i;
    }
    EXPECT_FALSE(starts[i].timer->IsPending(starts[i].id)) << "start " << i;
    EXPECT_FALSE(starts[i].timer->Cancel(starts[i].id)) << "start " << i << ", cancelled twice";
  }
  EXPECT_TRUE(this->Eventually([&] { return lockedRuns.load() == 3; }));
  for (int start = 0; start < 3; ++start) {
    ASSERT_TRUE(this->CompletedOnce(start, Reason::SecondOutcome));
    EXPECT_FALSE(this->journal_->Of(start)[0].insideCancel)
        << "start " << start << ": SecondOutcome ran inside Cancel";
  }
}

// Contract point 2: Cancel returns true exactly until the callback begins,
// even for a start that is due and collected into the round being delivered.
// The callbacks run on a helper thread (a real-time timer's own thread, or
// the thread pumping a manual driver) while this thread cancels.
void Checks::CancelWinsUntilTheCallbackBegins() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  ConformanceDetail::Latch began;
  ConformanceDetail::Latch release;
  const TimePoint due = steady->Now() + ConformanceDetail::kStep;
  TimerId* const first = timer->StartWithReason(due, this->journal_->For(0, [&](Reason reason) {
    if (reason != Reason::FirstOutcome) return;
    began.Signal();
    release.Wait();
  }));
  // Due at the same instant, started later: it runs after `first` returns.
  TimerId* const sibling = timer->StartWithReason(due, this->journal_->For(1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(sibling, nullptr);
  {
    const ConformanceDetail::Pump pump(this->driver_);
    if (!began.Wait()) {
      release.Signal();
      FAIL() << "the first start did not complete";
    }
    EXPECT_FALSE(timer->IsPending(first));
    EXPECT_FALSE(timer->Cancel(first)) << "Cancel won against a callback that has begun";
    EXPECT_TRUE(timer->IsPending(sibling));
    EXPECT_TRUE(timer->Cancel(sibling)) << "Cancel lost against a callback that has not begun";
    release.Signal();
  }
  EXPECT_TRUE(this->Eventually([&] { return this->journal_->Count() == 2; }));
  EXPECT_EQ(this->journal_->Order(), (std::vector<int>{0, 1}));
  const std::vector<ConformanceDetail::Completion> all = this->journal_->All();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].reason, Reason::FirstOutcome);
  EXPECT_EQ(all[1].reason, Reason::SecondOutcome);
}

// Contract points 2 and 5: a callback that cancels a sibling due in the same
// round wins, on its own timer and on another one; the sibling is skipped and
// its SecondOutcome comes in a later round, after the round's other starts.
void Checks::ACallbackCancellingADueSiblingWins() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> other = factory.CreateDeadlineTimer(steady);
  const TimePoint due = steady->Now() + ConformanceDetail::kSetUp;
  std::atomic<TimerId*> ownSibling{nullptr};
  std::atomic<TimerId*> otherSibling{nullptr};
  std::atomic<int> cancels{0};
  // Acts only when it fires: the timers it touches may be gone by a
  // SecondOutcome at teardown (after a skip or a failed expectation).
  const auto cancelSiblings = [&](Reason reason) {
    if (reason != Reason::FirstOutcome) return;
    cancels += static_cast<int>(timer->Cancel(ownSibling.load()));
    cancels += static_cast<int>(other->Cancel(otherSibling.load()));
  };
  ASSERT_NE(timer->StartWithReason(due, this->journal_->For(0, cancelSiblings)), nullptr);
  ownSibling = timer->StartWithReason(due, this->journal_->For(1));
  otherSibling = other->StartWithReason(due, this->journal_->For(2));
  ASSERT_NE(timer->StartWithReason(due, this->journal_->For(3)), nullptr);
  ASSERT_NE(ownSibling.load(), nullptr);
  ASSERT_NE(otherSibling.load(), nullptr);
  if (!MadeInTime(*steady, due)) GTEST_SKIP() << "the starts were not made in time";

  EXPECT_TRUE(
      this->AdvanceUntil(ConformanceDetail::kStep, [&] { return this->journal_->Count() == 4; }));
  EXPECT_EQ(cancels.load(), 2) << "a callback's Cancel of a due sibling lost";
  EXPECT_EQ(this->journal_->Order(), (std::vector<int>{0, 3, 1, 2}));
  for (const ConformanceDetail::Completion& done : this->journal_->All()) {
    EXPECT_EQ(done.reason,
              done.start == 1 || done.start == 2 ? Reason::SecondOutcome : Reason::FirstOutcome)
        << "start " << done.start;
  }
}

// Contract points 1 and 2: a start that is due but may not have been delivered
// yet, cancelled at once, completes exactly once, with the outcome that
// Cancel's result announces.
void Checks::ADueStartCancelledAtOnceCompletesOnce() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  constexpr int kStarts = 20;
  std::vector<bool> cancelled;
  for (int start = 0; start < kStarts; ++start) {
    ITimer& which = start % 2 == 0 ? static_cast<ITimer&>(*timer) : *delay;
    TimerId* const id = start % 2 == 0
                            ? timer->StartWithReason(steady->Now() - ConformanceDetail::kStep,
                                                     this->journal_->For(start))
                            : delay->StartWithReason(Duration::zero(), this->journal_->For(start));
    ASSERT_NE(id, nullptr);
    cancelled.push_back(this->journal_->Cancel(which, id));
    if (cancelled.back()) {
      EXPECT_FALSE(which.IsPending(id)) << "start " << start;
    }
  }
  EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kStep,
                                 [&] { return this->journal_->Count() >= kStarts; }));
  for (int start = 0; start < kStarts; ++start) {
    ASSERT_TRUE(this->CompletedOnce(start, cancelled[static_cast<std::size_t>(start)]
                                               ? Reason::SecondOutcome
                                               : Reason::FirstOutcome));
    EXPECT_FALSE(this->journal_->Of(start)[0].insideCancel) << "start " << start;
  }
}

// Contract point 2: IsPending holds from the moment the start is accepted
// until its callback begins; inside it, the start is neither pending nor
// cancellable.
void Checks::IsPendingUntilTheCallbackBegins() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  std::atomic<TimerId*> deadlineId{nullptr};
  std::atomic<TimerId*> delayId{nullptr};
  std::atomic<int> pendingInside{0};
  std::atomic<int> cancelledInside{0};
  const auto check = [&pendingInside, &cancelledInside](ITimer& owner,
                                                        const std::atomic<TimerId*>& id) {
    return [&owner, &id, &pendingInside, &cancelledInside](Reason) {
      if (owner.IsPending(id.load())) pendingInside.fetch_add(1);
      if (owner.Cancel(id.load())) cancelledInside.fetch_add(1);
    };
  };
  const Duration wait = ConformanceDetail::kSetUp;
  const TimePoint due = steady->Now() + wait;
  deadlineId = timer->StartWithReason(due, this->journal_->For(0, check(*timer, deadlineId)));
  const bool deadlinePending = timer->IsPending(deadlineId.load());
  delayId = delay->StartWithReason(wait, this->journal_->For(1, check(*delay, delayId)));
  const bool delayPending = delay->IsPending(delayId.load());
  // Not due yet when IsPending was asked: it must have been pending.
  if (MadeInTime(*steady, due)) {
    EXPECT_TRUE(deadlinePending);
    EXPECT_TRUE(delayPending);
  }
  EXPECT_TRUE(
      this->AdvanceUntil(ConformanceDetail::kStep, [&] { return this->journal_->Count() == 2; }));
  EXPECT_EQ(pendingInside.load(), 0) << "a start was pending inside its own callback";
  EXPECT_EQ(cancelledInside.load(), 0) << "a start was cancelled inside its own callback";
  EXPECT_EQ(this->journal_->Count(), 2U) << "a start completed again";
  EXPECT_FALSE(timer->IsPending(deadlineId.load()));
  EXPECT_FALSE(delay->IsPending(delayId.load()));
}

// NOLINTEND(readability-function-cognitive-complexity,readability-magic-numbers)

}  // namespace Quorin::Time::Testing::ConformanceDetail
