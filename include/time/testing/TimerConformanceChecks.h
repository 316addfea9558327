// TimerConformanceChecks.h: the checks of the timer conformance suite,
// compiled in the testing library and usable from any test framework.
//
// <time/testing/TimerConformance.h> runs each of them as a GoogleTest test;
// this is what it runs them through. A check drives the factory only through
// the virtual TimerDriver (which says what a driver must do) and reports
// what it finds to a ConformanceReport, so nothing here needs GoogleTest.
//
// Threads: one check at a time in a process. A check calls the driver from
// its own thread and, where it needs a callback to run elsewhere, from a
// helper thread (one at a time); the report may be called from any thread.
//
// Notes:
//   - Every wait is bounded (10 s): a failing timer fails a check instead of
//     hanging it. Where a wait can only run out because the timer is
//     deadlocked (a callback that destroys its own timer or the factory),
//     the check prints what it waited for to stderr and aborts the process,
//     since the stuck thread cannot be reclaimed.
//   - The teardown checks are built to show a timer that lets a callback run
//     on freed memory: run them under ThreadSanitizer and AddressSanitizer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <time/Factory.h>
#include <time/testing/Export.h>
#include <time/testing/TimerDriver.h>

namespace Quorin::Time::Testing {

// The checks, each named as the GoogleTest test that runs it.
enum class ConformanceCheck : int {
  FirstOutcomeComesAtItsTimeNeverBefore,
  NothingCompletesOneMicrosecondBeforeItsDueTime,
  CancelCompletesWithTheSecondOutcomeOutsideCancel,
  CancelWinsUntilTheCallbackBegins,
  ACallbackCancellingADueSiblingWins,
  ADueStartCancelledAtOnceCompletesOnce,
  IsPendingUntilTheCallbackBegins,
  IdsAreUniqueAcrossFactories,
  TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart,
  UnknownIdsGiveFalse,
  StartsCompleteInTheOrderTheyBecameDue,
  TiesAcrossClocksCompleteInStartOrder,
  QueuedSecondOutcomesRunBeforeDueStarts,
  CallbacksMayStartCancelAndDestroyTimers,
  ACallbackMayDestroyTheFactory,
  DestroyingATimerCompletesItsStartsBeforeReturning,
  DestroyingTheFactoryCompletesEveryStart,
  TeardownKeepsEachStartPendingUntilItsCallbackBegins,
  CancelsRacingTheFactorysDestructionCompleteEachStartOnce,
  DestroyingAnOwnerWaitsForItsRunningCallback,
  DestroyingAnOwnerFromItsOwnCallbackDoesNotWait,
  EmptyCompletionCallbacksCompleteAsUsual,
  RandomSequencesCompleteEveryStartOnce,
};

// Where a check reports what it finds. Implementations must be safe from any
// thread: a check may report from a helper thread.
class QUORIN_TIME_TESTING_API ConformanceReport {
 public:
  ConformanceReport() = default;
  ConformanceReport(const ConformanceReport&) = delete;
  ConformanceReport& operator=(const ConformanceReport&) = delete;
  virtual ~ConformanceReport();

  // An expectation failed at file:line; `message` says what was seen. The
  // check goes on, unless the expectation was one it cannot go on without.
  virtual void Fail(const char* file, int line, const std::string& message) = 0;
  // The check cannot be judged on this run (a real-time driver on a machine
  // too busy to make its starts in time), and has stopped.
  virtual void Skip(const char* file, int line, const std::string& reason) = 0;
};

// Makes another driver of the kind under test, for the checks that need two
// factories at once.
using DriverMaker = std::function<std::unique_ptr<TimerDriver>()>;

// The check's name (that of its test), e.g. "CancelWinsUntilTheCallbackBegins";
// null for a value that names no check.
QUORIN_TIME_TESTING_API const char* ConformanceCheckName(ConformanceCheck check) noexcept;

// Runs `check` on `factory`, which driver.NewFactory() returned and which the
// driver keeps, reporting to `report`. The check may destroy the factory and
// make new ones through the driver; it leaves the driver with one factory or
// none, for the caller to destroy. Safe from one thread at a time.
QUORIN_TIME_TESTING_API void RunConformanceCheck(ConformanceCheck check, TimerDriver& driver,
                                                 Factory& factory, const DriverMaker& makeDriver,
                                                 ConformanceReport& report);

}  // namespace Quorin::Time::Testing
