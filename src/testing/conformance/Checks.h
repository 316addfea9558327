// Checks.h: the conformance checks, as members of one object that holds what
// they work on: the driver, its factory, the journal of completions and a way
// to make a second driver. RunConformanceCheck makes one per check.
//
// Internal to the testing library. Threads: the checks' own thread, and the
// helper threads and timer threads that each check says.
#pragma once

#include <memory>
#include <vector>

#include <time/Clock.h>
#include <time/Factory.h>
#include <time/testing/TimerConformanceChecks.h>
#include <time/testing/TimerDriver.h>

#include "conformance/Expect.h"
#include "conformance/Harness.h"

namespace Quorin::Time::Testing::ConformanceDetail {

class Checks {
 public:
  Checks(TimerDriver& driver, Factory& factory, const DriverMaker& makeDriver)
      : driver_(driver), factory_(&factory), makeDriver_(makeDriver) {}
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;
  ~Checks() = default;

  // One per check, named as the test that runs it; each checks one point
  // of the contract (see the definitions).
  void FirstOutcomeComesAtItsTimeNeverBefore();
  void NothingCompletesOneMicrosecondBeforeItsDueTime();
  void CancelCompletesWithTheSecondOutcomeOutsideCancel();
  void CancelWinsUntilTheCallbackBegins();
  void ACallbackCancellingADueSiblingWins();
  void ADueStartCancelledAtOnceCompletesOnce();
  void IsPendingUntilTheCallbackBegins();
  void IdsAreUniqueAcrossFactories();
  void TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart();
  void UnknownIdsGiveFalse();
  void StartsCompleteInTheOrderTheyBecameDue();
  void TiesAcrossClocksCompleteInStartOrder();
  void QueuedSecondOutcomesRunBeforeDueStarts();
  void CallbacksMayStartCancelAndDestroyTimers();
  void ACallbackMayDestroyTheFactory();
  void DestroyingATimerCompletesItsStartsBeforeReturning();
  void DestroyingTheFactoryCompletesEveryStart();
  void TeardownKeepsEachStartPendingUntilItsCallbackBegins();
  void CancelsRacingTheFactorysDestructionCompleteEachStartOnce();
  void DestroyingAnOwnerWaitsForItsRunningCallback();
  void DestroyingAnOwnerFromItsOwnCallbackDoesNotWait();
  void EmptyCompletionCallbacksCompleteAsUsual();
  void RandomSequencesCompleteEveryStartOnce();

 private:
  // Whether `clock` still reads before `due`, so that every start a check
  // made was made before the first of them was due. Under a real-time driver
  // on a machine too busy for kSetUp, a check that needs it skips itself.
  static bool MadeInTime(const IClock& clock, TimePoint due) { return clock.Now() < due; }

  // Whether start number `start` completed exactly once, with `reason`.
  Verdict CompletedOnce(int start, Reason reason) const {
    const std::vector<Completion> done = journal_->Of(start);
    if (done.size() != 1) {
      return {false,
              (Message() << "start " << start << " completed " << done.size() << " times").Text()};
    }
    if (done[0].reason != reason) {
      return {false, (Message() << "start " << start << " completed with the "
                                << (done[0].reason == Reason::FirstOutcome ? "first" : "second")
                                << " outcome")
                         .Text()};
    }
    return {};
  }

  // Settles the driver until `done` holds; false if it did not within
  // kPatience.
  template <typename Done>
  bool Eventually(Done done) {
    return PollUntil(done, [this] { driver_.Settle(); });
  }
  // Advances the driver by `step` at a time until `done` holds; false if it
  // did not within kPatience.
  template <typename Done>
  bool AdvanceUntil(Duration step, Done done) {
    return PollUntil(done, [this, step] {
      driver_.Advance(step);
      driver_.Settle();
    });
  }
  // Waits, without calling the driver, until `done` holds; false if it did
  // not within kPatience.
  template <typename Done>
  static bool Awaited(Done done) {
    return PollUntil(done, [] {});
  }
  // Runs the driver on a helper thread until `done` holds, so that a manual
  // driver's callbacks run on that thread. A wait that runs out means a
  // deadlocked timer: GiveUp(what).
  template <typename Done>
  void PumpUntil(Done done, const char* what) {
    Pump pump(driver_);
    if (!Awaited(done)) GiveUp(what);
  }

  TimerDriver& driver_;
  Factory* factory_;  // null once a check has destroyed it
  const DriverMaker& makeDriver_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

}  // namespace Quorin::Time::Testing::ConformanceDetail
