// IdChecks.cpp: the checks of ids, within one factory and across factories (contract point 4).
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

// Contract point 4: ids are never null and never equal to another pending
// start's id, also of another factory; another factory's id gives false.
void Checks::IdsAreUniqueAcrossFactories() {
  const std::unique_ptr<TimerDriver> other = makeDriver_();
  TimerDriver& otherDriver = *other;
  const std::array<Factory*, 2> factories = {this->factory_, &otherDriver.NewFactory()};
  std::vector<std::shared_ptr<ITimer>> timers;
  std::vector<std::vector<TimerId*>> ids(2);
  std::set<TimerId*> distinct;
  int start = 0;
  for (std::size_t which = 0; which < factories.size(); ++which) {
    Factory& factory = *factories[which];
    const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
    const std::shared_ptr<IDeadlineTimer> steady = factory.CreateSteadyDeadlineTimer();
    const std::shared_ptr<IDeadlineTimer> system = factory.CreateSystemDeadlineTimer();
    const TimePoint steadyFar = factory.CreateSteadyClock()->Now() + ConformanceDetail::kFar;
    const TimePoint systemFar = factory.CreateSystemClock()->Now() + ConformanceDetail::kFar;
    for (int i = 0; i < 20; ++i) {
      for (TimerId* const id :
           {delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(start++)),
            steady->StartWithReason(steadyFar, this->journal_->For(start++)),
            system->StartWithReason(systemFar, this->journal_->For(start++))}) {
        EXPECT_NE(id, nullptr);
        EXPECT_TRUE(distinct.insert(id).second) << "an id was handed out twice";
        ids[which].push_back(id);
      }
    }
    timers.insert(timers.end(), {delay, steady, system});
  }
  // Each factory's timers do not know the other's ids.
  for (std::size_t which = 0; which < timers.size(); ++which) {
    const std::vector<TimerId*>& foreign = ids[which < 3 ? 1 : 0];
    for (TimerId* const id : foreign) {
      EXPECT_FALSE(timers[which]->IsPending(id));
      EXPECT_FALSE(timers[which]->Cancel(id));
    }
  }
  EXPECT_EQ(this->journal_->Count(), 0U) << "a foreign id cancelled a start";
  otherDriver.DestroyFactory();
  EXPECT_EQ(this->journal_->Count(), ids[1].size());
  for (TimerId* const id : ids[0]) {
    EXPECT_TRUE(
        std::any_of(timers.begin(), timers.begin() + 3,
                    [id](const std::shared_ptr<ITimer>& timer) { return timer->IsPending(id); }));
  }
}

// Contract points 1 and 4 across factories, which may share their records of
// starts: two factories start and cancel in turn, each reusing what the other
// has just given back, also from a callback on the other's thread. Start 0's
// callback cancels start 1, due soon; start 1's SecondOutcome starts, on the
// other factory, start 2 due well after: it must not be taken for start 1,
// whose due time comes first. Each
// round gives the second factory a different number of earlier starts, so
// that the two factories' counts of starts line up in different ways.
void Checks::TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart() {
  using ConformanceDetail::kFar;
  using ConformanceDetail::kStep;
  constexpr int kRounds = 12;
  constexpr int kChurn = 24;  // starts made in turn, after the first three
  const std::unique_ptr<TimerDriver> other = makeDriver_();
  TimerDriver& otherDriver = *other;
  std::array<TimerDriver*, 2> drivers = {&this->driver_, &otherDriver};
  // Moves both factories' time on together.
  const auto bothUntil = [&drivers](auto done) {
    return ConformanceDetail::PollUntil(done, [&drivers] {
      for (TimerDriver* driver : drivers) driver->Advance(kStep);
      for (TimerDriver* driver : drivers) driver->Settle();
    });
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(ConformanceDetail::Message() << "round " << round);
    if (round > 0) this->factory_ = &this->driver_.NewFactory();
    const std::array<Factory*, 2> factories = {this->factory_, &otherDriver.NewFactory()};
    Factory& first = *factories[static_cast<std::size_t>(round % 2)];
    Factory& second = *factories[static_cast<std::size_t>(1 - round % 2)];
    const auto journal = std::make_shared<Journal>();
    const std::shared_ptr<IClock> firstClock = first.CreateSteadyClock();
    const std::shared_ptr<IClock> secondClock = second.CreateSteadyClock();
    const std::array<std::shared_ptr<IDeadlineTimer>, 2> timers = {
        first.CreateDeadlineTimer(firstClock), second.CreateDeadlineTimer(secondClock)};
    const std::array<std::shared_ptr<IClock>, 2> clocks = {firstClock, secondClock};
    int starts = 3;
    for (int lead = 0; lead < round / 2; ++lead) {
      ASSERT_TRUE(timers[1]->Cancel(
          timers[1]->StartWithReason(secondClock->Now() + kFar, journal->For(starts++))));
    }
    // Start 0's callback cancels start 1, due soon after it, on its own
    // thread; start 1's SecondOutcome, there too, makes start 2.
    std::atomic<TimerId*> doomed{nullptr};
    std::atomic<bool> cancelled{false};
    std::atomic<TimerId*> made{nullptr};
    std::atomic<bool> decided{false};  // start 0's callback has tried
    const auto cancelDoomed = [&](Reason reason) {
      if (reason == Reason::FirstOutcome) cancelled = timers[0]->Cancel(doomed.load());
      decided = true;
    };
    const auto startOnSecond = [&](Reason reason) {
      if (reason != Reason::SecondOutcome || !cancelled.load()) return;
      const TimePoint due = secondClock->Now() + 25 * kStep;
      made = timers[1]->StartWithReason(due, journal->ForDue(2, secondClock, due));
    };
    const TimePoint now = firstClock->Now();
    const TimePoint firstDue = now + 10 * kStep;
    doomed = timers[0]->StartWithReason(now + 12 * kStep, journal->For(1, startOnSecond));
    ASSERT_NE(doomed.load(), nullptr);
    ASSERT_NE(timers[0]->StartWithReason(firstDue,
                                         journal->ForDue(0, firstClock, firstDue, cancelDoomed)),
              nullptr);
    // Then starts in turn on both, every other one cancelled at once.
    std::vector<bool> churnCancelled;
    for (int churn = 0; churn < kChurn; ++churn) {
      const auto which = static_cast<std::size_t>(churn % 2);
      const TimePoint due = clocks[which]->Now() + (1 + churn % 3) * kStep;
      TimerId* const id =
          timers[which]->StartWithReason(due, journal->ForDue(starts++, clocks[which], due));
      ASSERT_NE(id, nullptr);
      churnCancelled.push_back(churn % 4 < 2 && timers[which]->Cancel(id));
    }
    // On a slow machine (a thread descheduled between the first two starts,
    // a worker running late) start 1's callback may begin before start 0's
    // can cancel it: allowed, and then there is no start 2 in this round.
    const auto total = static_cast<std::size_t>(starts);
    const auto expected = [&] { return cancelled.load() ? total : total - 1; };
    EXPECT_TRUE(bothUntil([&] { return decided.load() && journal->Count() >= expected(); }))
        << journal->Count() << " of " << expected() << " starts completed";
    for (TimerDriver* driver : drivers) driver->Settle();
    if (cancelled.load()) {
      ASSERT_NE(made.load(), nullptr);
      EXPECT_FALSE(timers[1]->IsPending(made.load()));
    }
    for (int start = 0; start < starts; ++start) {
      if (start == 2 && !cancelled.load()) continue;
      const std::vector<ConformanceDetail::Completion> done = journal->Of(start);
      ASSERT_EQ(done.size(), 1U) << "start " << start << " completed " << done.size() << " times";
      const bool second = (start == 1 && cancelled.load()) ||
                          (start >= 3 && start < 3 + round / 2) ||
                          (start >= 3 + round / 2 &&
                           churnCancelled[static_cast<std::size_t>(start - 3 - round / 2)]);
      EXPECT_EQ(done[0].reason, second ? Reason::SecondOutcome : Reason::FirstOutcome)
          << "start " << start;
      EXPECT_FALSE(done[0].early) << "start " << start << " completed before its due time";
    }
    // The timers still work after it all.
    const TimePoint due = secondClock->Now() + kStep;
    ASSERT_NE(timers[1]->StartWithReason(due, journal->ForDue(starts, secondClock, due)), nullptr);
    EXPECT_TRUE(bothUntil([&] { return journal->TimesCompleted(starts) == 1; }));
  }
  otherDriver.DestroyFactory();
}

// Contract point 4: null, foreign and stale ids, and values that are no
// address at all, give false and change nothing; a timer that dereferenced
// one would crash.
void Checks::UnknownIdsGiveFalse() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> other = factory.CreateDurationTimer();
  constexpr int kPending = 3;
  std::vector<TimerId*> pending;
  pending.reserve(kPending);
  for (int start = 0; start < kPending; ++start) {
    pending.push_back(timer->StartWithReason(steady->Now() + ConformanceDetail::kFar,
                                             this->journal_->For(start)));
  }
  TimerId* const foreign = other->StartWithReason(ConformanceDetail::kFar, this->journal_->For(3));
  TimerId* const expired = timer->StartWithReason(steady->Now(), this->journal_->For(4));
  TimerId* const cancelled =
      timer->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(5));
  ASSERT_TRUE(timer->Cancel(cancelled));
  ASSERT_TRUE(this->AdvanceUntil(ConformanceDetail::kStep, [&] {
    return this->journal_->TimesCompleted(4) == 1 && this->journal_->TimesCompleted(5) == 1;
  }));

  int local = 0;
  std::vector<TimerId*> unknown = ConformanceDetail::BogusIds();
  unknown.insert(unknown.end(), {reinterpret_cast<TimerId*>(&local), foreign, expired, cancelled});
  for (TimerId* const id : unknown) {
    if (std::find(pending.begin(), pending.end(), id) != pending.end()) continue;
    EXPECT_FALSE(timer->IsPending(id)) << id;
    EXPECT_FALSE(timer->Cancel(id)) << id;
  }
  for (TimerId* const id : ConformanceDetail::BogusIds()) {
    if (id == foreign) continue;
    EXPECT_FALSE(other->IsPending(id)) << id;
    EXPECT_FALSE(other->Cancel(id)) << id;
  }
  this->driver_.Settle();
  EXPECT_EQ(this->journal_->Count(), 2U) << "an unknown id completed a start";
  for (TimerId* const id : pending) EXPECT_TRUE(timer->IsPending(id));
  EXPECT_TRUE(other->IsPending(foreign));
}

// NOLINTEND(readability-function-cognitive-complexity,readability-magic-numbers)

}  // namespace Quorin::Time::Testing::ConformanceDetail
