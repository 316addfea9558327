// TeardownChecks.cpp: the checks of destroying timers, owners and factories (contract point 3).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conformance/Checks.h"
#include "conformance/Expect.h"

namespace Quorin::Time::Testing::ConformanceDetail {

// The assertion macros each count as branches, and the checks name their
// starts by small numbers (start 0, start 1, ...).
// NOLINTBEGIN(readability-function-cognitive-complexity,readability-magic-numbers)

// Contract point 3: destroying a timer completes its pending starts, and the
// SecondOutcomes its earlier Cancels queued, before the destructor returns;
// the pending ones on the destroying thread. Other timers are not touched.
void Checks::DestroyingATimerCompletesItsStartsBeforeReturning() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const std::shared_ptr<IDeadlineTimer> bystander = factory.CreateDeadlineTimer(steady);
  const TimePoint far = steady->Now() + ConformanceDetail::kFar;
  ASSERT_NE(timer->StartWithReason(far, this->journal_->For(0)), nullptr);
  ASSERT_NE(timer->StartWithReason(far, this->journal_->For(1)), nullptr);
  ASSERT_TRUE(timer->Cancel(timer->StartWithReason(far, this->journal_->For(2))));
  ASSERT_NE(delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(3)), nullptr);
  TimerId* const untouched = bystander->StartWithReason(far, this->journal_->For(4));

  const std::weak_ptr<IDeadlineTimer> watchTimer = timer;
  const std::weak_ptr<IDurationTimer> watchDelay = delay;
  timer.reset();
  ASSERT_TRUE(watchTimer.expired()) << "the suite's pointer was not the timer's only owner";
  EXPECT_EQ(this->journal_->Count(), 3U) << "the destructor returned with starts not completed";
  delay.reset();
  ASSERT_TRUE(watchDelay.expired()) << "the suite's pointer was not the timer's only owner";
  EXPECT_EQ(this->journal_->Count(), 4U) << "the destructor returned with starts not completed";
  for (const int start : {0, 1, 3}) {
    ASSERT_TRUE(this->CompletedOnce(start, Reason::SecondOutcome));
    EXPECT_EQ(this->journal_->Of(start)[0].thread, std::this_thread::get_id())
        << "start " << start << " did not complete on the destroying thread";
  }
  this->driver_.Settle();
  EXPECT_EQ(this->journal_->Count(), 4U);
  EXPECT_TRUE(bystander->IsPending(untouched));
}

// Contract point 3: destroying the factory completes every pending start of
// every timer, and the queued SecondOutcomes, before it returns. The timers
// outlive it safely: old ids give false, and a new start is refused (null) or
// completes exactly once.
void Checks::DestroyingTheFactoryCompletesEveryStart() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const std::shared_ptr<IDeadlineTimer> steady = factory.CreateSteadyDeadlineTimer();
  const std::shared_ptr<IDeadlineTimer> system = factory.CreateSystemDeadlineTimer();
  const TimePoint steadyFar = factory.CreateSteadyClock()->Now() + ConformanceDetail::kFar;
  const TimePoint systemFar = factory.CreateSystemClock()->Now() + ConformanceDetail::kFar;
  const std::vector<std::pair<ITimer*, TimerId*>> starts = {
      {delay.get(), delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(0))},
      {steady.get(), steady->StartWithReason(steadyFar, this->journal_->For(1))},
      {system.get(), system->StartWithReason(systemFar, this->journal_->For(2))},
      {steady.get(), steady->StartWithReason(steadyFar, this->journal_->For(3))}};
  ASSERT_TRUE(steady->Cancel(starts[3].second));
  this->driver_.DestroyFactory();
  this->factory_ = nullptr;
  EXPECT_EQ(this->journal_->Count(), 4U) << "the factory's destructor returned with starts pending";
  for (int start = 0; start < 4; ++start) {
    EXPECT_TRUE(this->CompletedOnce(start, Reason::SecondOutcome));
  }
  for (const auto& start : starts) {
    EXPECT_FALSE(start.first->IsPending(start.second));
    EXPECT_FALSE(start.first->Cancel(start.second));
  }
  TimerId* const late = delay->StartWithReason(Duration::zero(), this->journal_->For(4));
  if (late != nullptr) {
    EXPECT_TRUE(this->Awaited([&] { return this->journal_->TimesCompleted(4) == 1; }));
    EXPECT_FALSE(delay->IsPending(late));
  }
  EXPECT_EQ(this->journal_->TimesCompleted(4), late != nullptr ? 1 : 0);
}

// Contract points 2 and 3 during a teardown: while a timer's destructor, or
// the factory's, completes the starts one at a time, each stays pending until
// its own callback begins, so a SecondOutcome that the teardown runs may still
// cancel a sibling not yet run (which then completes once), and IsPending and
// Cancel answer as for any start. The order among one teardown's completions
// is the factory's own; all run on the destroying thread. A start due at once
// holds the thread that delivers meanwhile, so that the two Cancels made
// first stay queued; the timer goes on this thread, the factory inside that
// start's callback.
void Checks::TeardownKeepsEachStartPendingUntilItsCallbackBegins() {
  for (const bool wholeFactory : {false, true}) {
    SCOPED_TRACE(ConformanceDetail::Message() << (wholeFactory ? "the factory" : "the timer"));
    if (this->factory_ == nullptr) this->factory_ = &this->driver_.NewFactory();
    Factory& factory = *this->factory_;
    this->journal_ = std::make_shared<Journal>();
    const std::shared_ptr<Journal> journal = this->journal_;
    std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
    // Reached while the timer is destroyed, when `timer` is null already.
    IDurationTimer* const raw = timer.get();
    const std::shared_ptr<IDurationTimer> holder = factory.CreateDurationTimer();
    ConformanceDetail::Latch entered;
    ConformanceDetail::Latch release;
    std::atomic<bool> held{false};
    std::thread::id destroyer;
    ASSERT_NE(holder->StartWithReason(Duration::zero(),
                                      [&](Reason reason) {
                                        if (reason != Reason::FirstOutcome) return;
                                        entered.Signal();
                                        if (!release.Wait()) return;
                                        if (wholeFactory) {
                                          destroyer = std::this_thread::get_id();
                                          this->driver_.DestroyFactory();
                                        }
                                        held = true;
                                      }),
              nullptr);
    ConformanceDetail::Pump pump(this->driver_);
    if (!entered.Wait()) {
      release.Signal();
      FAIL() << "the holding start did not begin";
    }
    constexpr int kStarts = 6;
    std::vector<TimerId*> ids(kStarts, nullptr);
    std::vector<bool> cancelled(kStarts, false);  // by a Cancel that said true
    std::vector<std::string> wrong;               // written on the destroying thread only
    // Asks about start `start` and checks the answer against what the
    // journal shows of it at that moment.
    const auto ask = [&](int start, bool cancel) {
      const auto index = static_cast<std::size_t>(start);
      const bool open = journal->TimesCompleted(start) == 0 && !cancelled[index];
      const bool answer = cancel ? raw->Cancel(ids[index]) : raw->IsPending(ids[index]);
      if (answer != open) {
        wrong.push_back(std::string(cancel ? "Cancel" : "IsPending") + " of start " +
                        std::to_string(start) + " said " + (answer ? "true" : "false"));
      }
      if (cancel && answer) cancelled[index] = true;
    };
    // What each start's SecondOutcome does once it has been recorded.
    const std::array<std::function<void()>, kStarts> probes = {
        [&] { ask(4, true); },
        nullptr,
        [&] {
          ask(5, false);
          ask(5, true);
          ask(5, false);
          ask(1, true);
        },
        nullptr,
        nullptr,
        nullptr,
    };
    for (int start = 0; start < kStarts; ++start) {
      ids[static_cast<std::size_t>(start)] = timer->StartWithReason(
          ConformanceDetail::kFar, journal->For(start, [&probes, start](Reason reason) {
            const auto& probe = probes[static_cast<std::size_t>(start)];
            if (reason == Reason::SecondOutcome && probe) probe();
          }));
      ASSERT_NE(ids[static_cast<std::size_t>(start)], nullptr);
    }
    for (const int start : {0, 1}) {
      cancelled[static_cast<std::size_t>(start)] =
          timer->Cancel(ids[static_cast<std::size_t>(start)]);
      EXPECT_TRUE(cancelled[static_cast<std::size_t>(start)]) << "start " << start;
    }
    if (!wholeFactory) {
      destroyer = std::this_thread::get_id();
      timer.reset();
    }
    release.Signal();
    if (!Awaited([&] { return held.load(); })) {
      ConformanceDetail::GiveUp("a callback destroying the factory");
    }
    pump.Stop();
    if (wholeFactory) this->factory_ = nullptr;
    EXPECT_TRUE(Awaited([&] { return journal->Count() >= kStarts; }));
    EXPECT_EQ(wrong, std::vector<std::string>{}) << "answers during the teardown";
    for (int start = 0; start < kStarts; ++start) {
      EXPECT_TRUE(CompletedOnce(start, Reason::SecondOutcome));
    }
    for (const ConformanceDetail::Completion& done : journal->All()) {
      EXPECT_EQ(done.thread, destroyer)
          << "start " << done.start << " did not complete on the destroying thread";
    }
  }
}

// Contract points 1 to 3 when a factory's destructor races Cancels from other
// threads (its timers outlive it, as the header allows): every start completes
// exactly once with SecondOutcome, all before the destructor returns, none
// inside a Cancel. Rounds of fresh factories
// then reuse what the earlier ones gave back: a start's record released twice
// shows as two pending starts with one id, or as a start completed twice or
// never.
void Checks::CancelsRacingTheFactorysDestructionCompleteEachStartOnce() {
  using ConformanceDetail::kFar;
  constexpr int kRounds = 40;
  constexpr int kTimers = 4;
  constexpr int kStartsPerTimer = 64;
  constexpr std::size_t kCancellers = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(ConformanceDetail::Message() << "round " << round);
    if (round > 0) this->factory_ = &this->driver_.NewFactory();
    Factory& factory = *this->factory_;
    const auto journal = std::make_shared<Journal>();
    const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
    std::vector<std::shared_ptr<ITimer>> timers;
    struct Started {
      ITimer* timer;
      TimerId* id;
    };
    std::vector<Started> starts;
    std::set<TimerId*> distinct;
    for (int timer = 0; timer < kTimers; ++timer) {
      const std::shared_ptr<IDurationTimer> delay =
          timer % 2 == 0 ? factory.CreateDurationTimer() : nullptr;
      const std::shared_ptr<IDeadlineTimer> deadline =
          timer % 2 == 0 ? nullptr : factory.CreateDeadlineTimer(steady);
      for (int i = 0; i < kStartsPerTimer; ++i) {
        const int start = static_cast<int>(starts.size());
        TimerId* const id =
            delay ? delay->StartWithReason(kFar, journal->For(start))
                  : deadline->StartWithReason(steady->Now() + kFar, journal->For(start));
        ASSERT_NE(id, nullptr);
        ASSERT_TRUE(distinct.insert(id).second) << "two pending starts were given one id";
        starts.push_back({delay ? static_cast<ITimer*>(delay.get()) : deadline.get(), id});
      }
      timers.push_back(delay ? std::shared_ptr<ITimer>(delay) : std::shared_ptr<ITimer>(deadline));
    }
    // Each canceller takes every kCancellers-th start, from the moment the
    // destruction begins.
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> begin{false};
    std::vector<std::thread> cancellers;
    for (std::size_t canceller = 0; canceller < kCancellers; ++canceller) {
      cancellers.emplace_back([&, canceller] {
        ready.fetch_add(1);
        while (!begin.load()) std::this_thread::yield();
        for (std::size_t start = canceller; start < starts.size(); start += kCancellers) {
          journal->Cancel(*starts[start].timer, starts[start].id);
        }
      });
    }
    while (ready.load() < kCancellers) std::this_thread::yield();
    begin = true;
    // Some rounds let the cancellers run ahead, so that the destruction
    // meets them at different points of their lists.
    for (int spin = 0; spin < (round % 4) * 16; ++spin) std::this_thread::yield();
    this->driver_.DestroyFactory();
    this->factory_ = nullptr;
    const std::size_t atReturn = journal->Count();
    for (std::thread& canceller : cancellers) canceller.join();
    EXPECT_EQ(atReturn, starts.size()) << "the factory's destructor returned with starts pending";
    for (std::size_t start = 0; start < starts.size(); ++start) {
      const std::vector<ConformanceDetail::Completion> done = journal->Of(static_cast<int>(start));
      ASSERT_EQ(done.size(), 1U) << "start " << start << " completed " << done.size() << " times";
      EXPECT_EQ(done[0].reason, Reason::SecondOutcome) << "start " << start;
      EXPECT_FALSE(done[0].insideCancel)
          << "start " << start << ": SecondOutcome ran inside Cancel";
      EXPECT_FALSE(starts[start].timer->IsPending(starts[start].id)) << "start " << start;
      EXPECT_FALSE(starts[start].timer->Cancel(starts[start].id)) << "start " << start;
    }
  }
}

// Contract point 3, the commonest pattern: an owner whose callbacks capture
// `this`, destroyed on this thread while its callback runs on another. The
// owner's destruction must wait for that callback to return (a timer that
// does not lets it use freed memory: AddressSanitizer and ThreadSanitizer
// report it) and complete the owner's pending start before returning.
void Checks::DestroyingAnOwnerWaitsForItsRunningCallback() {
  using ConformanceDetail::Owner;
  const auto shared = std::make_shared<Owner::Shared>();
  auto owner = std::make_unique<Owner>(this->factory_->CreateDurationTimer(), shared);
  owner->StartWaiting();
  {
    const ConformanceDetail::Pump pump(this->driver_);
    if (!shared->running.Wait()) {
      shared->destroying.Signal();
      FAIL() << "the owner's callback did not run";
    }
    shared->destroying.Signal();
    owner.reset();
    EXPECT_TRUE(shared->returned.load())
        << "the timer's destructor returned while its callback was running";
    EXPECT_EQ(shared->secondOutcomes.load(), 1)
        << "the timer's destructor returned with a start pending";
  }
}

// Contract point 3: destroying a timer from inside one of its own callbacks
// does not wait for that callback, and completes the timer's pending start.
void Checks::DestroyingAnOwnerFromItsOwnCallbackDoesNotWait() {
  using ConformanceDetail::Owner;
  const auto shared = std::make_shared<Owner::Shared>();
  shared->self = std::make_unique<Owner>(this->factory_->CreateDurationTimer(), shared);
  shared->self->StartSelfDestroy();
  this->PumpUntil([&] { return shared->selfDestroyed.load(); },
                  "a callback destroying its own timer");
  EXPECT_EQ(shared->secondOutcomes.load(), 1);
}

// NOLINTEND(readability-function-cognitive-complexity,readability-magic-numbers)

}  // namespace Quorin::Time::Testing::ConformanceDetail
