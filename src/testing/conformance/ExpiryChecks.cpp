// ExpiryChecks.cpp: the checks of when starts complete and in which order (contract points 1 and
// 5).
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

// Contract point 1: FirstOutcome when the time is reached, never before the
// due time as the start's clock reads it. The due times are not whole steps
// of the suite's Advance, so that a timer that rounds them shows.
void Checks::FirstOutcomeComesAtItsTimeNeverBefore() {
  using std::chrono::microseconds;
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IClock> system = factory.CreateSystemClock();
  const std::shared_ptr<IDeadlineTimer> onSteady = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> onSystem = factory.CreateDeadlineTimer(system);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const std::array<Duration, 5> offsets = {microseconds(-3000), microseconds(0), microseconds(1),
                                           microseconds(2500), microseconds(7300)};
  int starts = 0;
  for (const Duration offset : offsets) {
    const TimePoint steadyDue = steady->Now() + offset;
    EXPECT_NE(
        onSteady->StartWithReason(steadyDue, this->journal_->ForDue(starts++, steady, steadyDue)),
        nullptr);
    const TimePoint systemDue = system->Now() + offset;
    EXPECT_NE(
        onSystem->StartWithReason(systemDue, this->journal_->ForDue(starts++, system, systemDue)),
        nullptr);
    // Read before the start: the timer's own reading is not earlier.
    const TimePoint delayDue = steady->Now() + offset;
    EXPECT_NE(delay->StartWithReason(offset, this->journal_->ForDue(starts++, steady, delayDue)),
              nullptr);
  }
  const auto count = static_cast<std::size_t>(starts);
  EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kStep,
                                 [&] { return this->journal_->Count() >= count; }));
  this->driver_.Settle();
  const std::vector<ConformanceDetail::Completion> all = this->journal_->All();
  EXPECT_EQ(all.size(), count);
  for (const ConformanceDetail::Completion& done : all) {
    EXPECT_EQ(done.reason, Reason::FirstOutcome) << "start " << done.start;
    EXPECT_FALSE(done.early) << "start " << done.start << " completed before its due time";
  }
  for (int start = 0; start < starts; ++start) {
    EXPECT_EQ(this->journal_->TimesCompleted(start), 1) << "start " << start;
  }
}

// Contract point 1 at the edge: the driver moves time to exactly one
// microsecond before each due time, where nothing due then may have
// completed, and then on. A real-time driver seldom lands there; a manual one
// always does, and a timer that compares its deadline one unit early fails.
void Checks::NothingCompletesOneMicrosecondBeforeItsDueTime() {
  using std::chrono::microseconds;
  constexpr Duration kUnit = microseconds(1);
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IClock> system = factory.CreateSystemClock();
  const std::shared_ptr<IDeadlineTimer> onSteady = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> onSystem = factory.CreateDeadlineTimer(system);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  // Ascending; 1000 and 1001 us one unit apart, so that the step to one
  // before the second lands exactly on the first.
  const std::array<Duration, 5> offsets = {microseconds(2), microseconds(1000), microseconds(1001),
                                           microseconds(2501), microseconds(7300)};
  struct Due {
    const IClock* clock;
    TimePoint at;
  };
  std::vector<Due> due;
  for (const Duration offset : offsets) {
    const int start = static_cast<int>(due.size());
    due.push_back({steady.get(), steady->Now() + offset});
    EXPECT_NE(onSteady->StartWithReason(due.back().at,
                                        this->journal_->ForDue(start, steady, due.back().at)),
              nullptr);
    due.push_back({system.get(), system->Now() + offset});
    EXPECT_NE(onSystem->StartWithReason(due.back().at,
                                        this->journal_->ForDue(start + 1, system, due.back().at)),
              nullptr);
    // Read before the start: the timer's own reading is not earlier.
    due.push_back({steady.get(), steady->Now() + offset});
    EXPECT_NE(
        delay->StartWithReason(offset, this->journal_->ForDue(start + 2, steady, due.back().at)),
        nullptr);
  }
  Duration moved = Duration::zero();
  for (const Duration offset : offsets) {
    const Duration oneBefore = offset - kUnit;
    if (oneBefore > moved) this->driver_.Advance(oneBefore - moved);
    moved = std::max(moved, oneBefore);
    this->driver_.Settle();
    for (std::size_t start = 0; start < due.size(); ++start) {
      const int completed = this->journal_->TimesCompleted(static_cast<int>(start));
      // Read after the count: a clock still before the due time was before
      // it when the callback ran.
      if (due[start].clock->Now() < due[start].at) {
        EXPECT_EQ(completed, 0) << "start " << start << " completed while its clock read "
                                << (due[start].at - due[start].clock->Now()).count()
                                << " us before its due time";
      }
    }
  }
  const std::size_t count = due.size();
  EXPECT_TRUE(this->AdvanceUntil(kUnit, [&] { return this->journal_->Count() >= count; }));
  for (const ConformanceDetail::Completion& done : this->journal_->All()) {
    EXPECT_EQ(done.reason, Reason::FirstOutcome) << "start " << done.start;
    EXPECT_FALSE(done.early) << "start " << done.start << " completed before its due time";
  }
  for (std::size_t start = 0; start < count; ++start) {
    EXPECT_EQ(this->journal_->TimesCompleted(static_cast<int>(start)), 1) << "start " << start;
  }
}

// Contract point 5: starts complete in the order they became due, the one
// furthest past its due time first, ties in start order, across timers on
// one time line. Different due times are whole steps apart, so that a
// real-time timer cannot reorder them by reading its clock late.
void Checks::StartsCompleteInTheOrderTheyBecameDue() {
  using std::chrono::milliseconds;
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> first = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> second = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  struct Case {
    int timer;  // 0, 1: the deadline timers; 2: the duration timer
    milliseconds offset;
  };
  const std::array<Case, 9> cases = {{{0, milliseconds(6)},
                                      {1, milliseconds(2)},
                                      {0, milliseconds(4)},
                                      {1, milliseconds(6)},
                                      {2, milliseconds(5)},
                                      {0, milliseconds(2)},
                                      {1, milliseconds(-1)},
                                      {2, milliseconds(3)},
                                      {0, milliseconds(-2)}}};
  // When each start is due: exactly, for a deadline; for a duration, between
  // the readings before and after its Start.
  struct Due {
    TimePoint earliest;
    TimePoint latest;
  };
  std::vector<Due> due;
  const TimePoint now = steady->Now();
  for (const Case& entry : cases) {
    ITimer::CompletionCallback done = this->journal_->For(static_cast<int>(due.size()));
    const Duration offset = ConformanceDetail::kSetUp + entry.offset;
    if (entry.timer == 2) {
      const TimePoint before = steady->Now();
      EXPECT_NE(delay->StartWithReason(offset, std::move(done)), nullptr);
      due.push_back({before + offset, steady->Now() + offset});
    } else {
      EXPECT_NE((entry.timer == 0 ? first : second)->StartWithReason(now + offset, std::move(done)),
                nullptr);
      due.push_back({now + offset, now + offset});
    }
  }
  const auto firstDue = std::min_element(
      due.begin(), due.end(),
      [](const Due& one, const Due& other) { return one.earliest < other.earliest; });
  if (!MadeInTime(*steady, firstDue->earliest)) {
    GTEST_SKIP() << "the starts were not made in time";
  }
  // One step covers every due time: a manual timer then has them all due at
  // once and must order them itself.
  EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kSetUp + milliseconds(8),
                                 [&] { return this->journal_->Count() == due.size(); }));
  const std::vector<int> order = this->journal_->Order();
  ASSERT_EQ(order.size(), due.size());
  std::vector<std::size_t> position(due.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    position.at(static_cast<std::size_t>(order[i])) = i;
  }
  for (std::size_t one = 0; one < due.size(); ++one) {
    for (std::size_t other = 0; other < due.size(); ++other) {
      const bool tie = due[one].earliest == due[one].latest &&
                       due[one].latest == due[other].earliest &&
                       due[other].earliest == due[other].latest;
      if (due[one].latest < due[other].earliest || (tie && one < other)) {
        EXPECT_LT(position[one], position[other])
            << "start " << one << " came after start " << other;
      }
    }
  }
}

// Contract point 5: 200 system deadline timers, each with a clock of its own
// from the factory, due at one instant, complete in start order; so do 200
// steady ones. They are started in an order unlike the order of creation.
void Checks::TiesAcrossClocksCompleteInStartOrder() {
  constexpr int kTimers = 200;
  constexpr int kStride = 7;  // coprime with kTimers: visits every timer once
  Factory& factory = *this->factory_;
  for (const bool system : {true, false}) {
    std::vector<std::shared_ptr<IDeadlineTimer>> timers;
    timers.reserve(kTimers);
    for (int i = 0; i < kTimers; ++i) {
      timers.push_back(system ? factory.CreateSystemDeadlineTimer()
                              : factory.CreateSteadyDeadlineTimer());
    }
    const std::shared_ptr<IClock> clock =
        system ? std::shared_ptr<IClock>(factory.CreateSystemClock())
               : std::shared_ptr<IClock>(factory.CreateSteadyClock());
    const TimePoint due = clock->Now() + ConformanceDetail::kSetUp;
    const int base = system ? 0 : kTimers;
    for (int i = 0; i < kTimers; ++i) {
      const auto which = static_cast<std::size_t>(i * kStride % kTimers);
      EXPECT_NE(timers[which]->StartWithReason(due, this->journal_->For(base + i)), nullptr);
    }
    EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kSetUp, [&] {
      return this->journal_->Count() == static_cast<std::size_t>(base + kTimers);
    })) << (system ? "system" : "steady");
  }
  std::vector<int> order(static_cast<std::size_t>(2 * kTimers));
  std::iota(order.begin(), order.end(), 0);
  EXPECT_EQ(this->journal_->Order(), order);
}

// Contract point 5: a round runs the SecondOutcomes queued so far, in the
// order of their Cancels, before the starts found due, furthest past first.
void Checks::QueuedSecondOutcomesRunBeforeDueStarts() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const TimePoint due = steady->Now() + ConformanceDetail::kSetUp;
  TimerId* const cancelledFirst =
      delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(2));
  TimerId* const cancelledSecond =
      timer->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(3));
  std::atomic<bool> cancels{false};
  // Acts only when it fires: the timers it touches may be gone by a
  // SecondOutcome at teardown (after a skip or a failed expectation).
  const auto trigger = [&](Reason reason) {
    if (reason != Reason::FirstOutcome) return;
    cancels = delay->Cancel(cancelledFirst) && timer->Cancel(cancelledSecond);
    const TimePoint now = steady->Now();
    timer->StartWithReason(now, this->journal_->For(5));
    timer->StartWithReason(now - ConformanceDetail::kStep, this->journal_->For(4));
  };
  ASSERT_NE(timer->StartWithReason(due, this->journal_->For(0, trigger)), nullptr);
  ASSERT_NE(timer->StartWithReason(due, this->journal_->For(1)), nullptr);
  if (!MadeInTime(*steady, due)) GTEST_SKIP() << "the starts were not made in time";
  EXPECT_TRUE(
      this->AdvanceUntil(ConformanceDetail::kStep, [&] { return this->journal_->Count() == 6; }));
  EXPECT_TRUE(cancels.load());
  EXPECT_EQ(this->journal_->Order(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// NOLINTEND(readability-function-cognitive-complexity,readability-magic-numbers)

}  // namespace Quorin::Time::Testing::ConformanceDetail
