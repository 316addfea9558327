// RandomSequenceCheck.cpp: the check of seeded random sequences of operations (contract points 1 to
// 3).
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

// Contract points 1 to 3 under seeded random sequences of starts (past, near
// and far, on three kinds of timer), Cancels of known, stale and other
// timers' ids, timer destruction and moves of time: every start completes
// exactly once; Cancel returns false for a start whose callback has begun and
// true only for one that then completes with SecondOutcome; a destroyed
// timer's starts have completed when its destructor returns.
void Checks::RandomSequencesCompleteEveryStartOnce() {
  using ConformanceDetail::kFar;
  using ConformanceDetail::kStep;
  constexpr int kSeeds = 10;
  constexpr int kSteps = 60;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(ConformanceDetail::Message() << "seed " << seed);
    const auto journal = std::make_shared<Journal>();
    Factory& factory = *this->factory_;
    const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
    // Timer 1 is a duration timer, 0 and 2 deadline timers; each kept by its
    // own interface, so that no cast is needed to start it.
    std::shared_ptr<IDurationTimer> durationTimer;
    std::array<std::shared_ptr<IDeadlineTimer>, 3> deadlineTimers;
    const auto make = [&](std::size_t which) {
      if (which == 0) deadlineTimers[0] = factory.CreateDeadlineTimer(steady);
      if (which == 1) durationTimer = factory.CreateDurationTimer();
      if (which == 2) deadlineTimers[2] = factory.CreateSteadyDeadlineTimer();
    };
    const auto timerOf = [&](std::size_t which) -> ITimer& {
      if (which == 1) return *durationTimer;
      return *deadlineTimers[which];
    };
    const auto destroy = [&](std::size_t which) {
      if (which == 1) {
        durationTimer.reset();
      } else {
        deadlineTimers[which].reset();
      }
    };
    for (std::size_t which = 0; which < 3; ++which) make(which);
    struct Started {
      std::size_t timer;
      TimerId* id;
      bool far;        // due at kFar: completes only when cancelled or destroyed
      bool destroyed;  // its timer has been destroyed since
    };
    std::vector<Started> starts;
    std::vector<int> cancelledTrue;
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    const auto pick = [&random](int below) {
      return std::uniform_int_distribution<int>(0, below - 1)(random);
    };
    for (int step = 0; step < kSteps; ++step) {
      const int action = pick(10);
      if (action < 5) {
        const auto which = static_cast<std::size_t>(pick(3));
        const Duration offset = pick(8) == 0 ? kFar : (pick(7) - 2) * kStep;
        const int start = static_cast<int>(starts.size());
        TimerId* const id = which == 1 ? durationTimer->StartWithReason(offset, journal->For(start))
                                       : deadlineTimers[which]->StartWithReason(
                                             steady->Now() + offset, journal->For(start));
        ASSERT_NE(id, nullptr);
        starts.push_back({which, id, offset == kFar, false});
      } else if (action < 8 && !starts.empty()) {
        const auto start = static_cast<std::size_t>(pick(static_cast<int>(starts.size())));
        const auto which = pick(4) == 0 ? static_cast<std::size_t>(pick(3)) : starts[start].timer;
        const bool begun = journal->TimesCompleted(static_cast<int>(start)) > 0;
        const bool cancelled = journal->Cancel(timerOf(which), starts[start].id);
        if (begun || which != starts[start].timer || starts[start].destroyed) {
          EXPECT_FALSE(cancelled) << "start " << start;
        }
        if (cancelled) cancelledTrue.push_back(static_cast<int>(start));
      } else if (action < 9) {
        const auto which = static_cast<std::size_t>(pick(3));
        destroy(which);
        for (std::size_t start = 0; start < starts.size(); ++start) {
          if (starts[start].timer != which || starts[start].destroyed) continue;
          starts[start].destroyed = true;
          EXPECT_EQ(journal->TimesCompleted(static_cast<int>(start)), 1)
              << "start " << start << " was not complete when its timer's destructor returned";
        }
        make(which);
      } else {
        this->driver_.Advance(kStep);
        this->driver_.Settle();
      }
    }
    const std::size_t count = starts.size();
    // Everything but the far starts becomes due and completes.
    EXPECT_TRUE(this->AdvanceUntil(5 * kStep, [&] {
      for (std::size_t start = 0; start < count; ++start) {
        if (!starts[start].far && journal->TimesCompleted(static_cast<int>(start)) == 0) {
          return false;
        }
      }
      return true;
    }));
    for (std::size_t which = 0; which < 3; ++which) destroy(which);
    for (std::size_t start = 0; start < count; ++start) {
      EXPECT_EQ(journal->TimesCompleted(static_cast<int>(start)), 1) << "start " << start;
    }
    for (const int start : cancelledTrue) {
      const std::vector<ConformanceDetail::Completion> done = journal->Of(start);
      ASSERT_FALSE(done.empty());
      EXPECT_EQ(done[0].reason, Reason::SecondOutcome) << "start " << start;
    }
  }
}

// NOLINTEND(readability-function-cognitive-complexity,readability-magic-numbers)

}  // namespace Quorin::Time::Testing::ConformanceDetail
