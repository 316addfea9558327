// TimerConformance.h: a GoogleTest suite that checks a timer factory against
// the timer contract written at the top of <time/Timer.h>.
//
// An application checks its own timers with a small driver and one macro,
// used once at namespace scope in a test file (link Quorin::TimeTesting and
// GoogleTest, e.g. GTest::gtest_main). The checks themselves are compiled in
// the testing library (<time/testing/TimerConformanceChecks.h>, which needs no
// GoogleTest); this header holds the fixture and the macro that make them
// GoogleTest tests:
//
//   class MyDriver : public Quorin::Time::Testing::TimerDriver {
//    public:
//     Factory& NewFactory() override;          // e.g. factory_ = make_unique...
//     void DestroyFactory() override;          // factory_.reset()
//     void Advance(Duration step) override;    // move the clocks, or wait
//     void Settle() override;                  // deliver what is queued
//    private:
//     std::unique_ptr<MyFactory> factory_;
//   };
//   QUORIN_TIME_TIMER_CONFORMANCE_TESTS(MyFactory, MyDriver);
//
// This declares the fixture MyFactoryConformance (the alias of
// TimerConformance<MyDriver>) and one test of it per check, named
// MyFactoryConformance.<Check>. Each test gets a fresh driver, whose
// NewFactory it calls once or more; two tests also make a second driver, to
// have two factories at once. docs/plugging-in-timers.md shows a complete driver.
//
// The driver:
//   - NewFactory creates a factory (destroying the previous one, if any) and
//     keeps it until DestroyFactory or the next NewFactory. DestroyFactory
//     with no factory does nothing.
//   - Advance(step) moves the factory's time on by `step` (always positive):
//     a driver of manual clocks moves them and delivers what became due; a
//     real-time driver waits for `step`. Settle lets queued completions
//     (the SecondOutcomes of Cancel) run, without moving time; a driver
//     whose timers deliver on threads of their own may do nothing. With no
//     factory, both do nothing.
//   - Advance and Settle are called from one thread at a time, not always the
//     thread that created the factory: the suite calls them from a helper
//     thread when it needs a callback to run on another thread.
//   - A callback may call DestroyFactory. A driver whose callbacks run on
//     threads of their own must then not touch the factory in Advance or
//     Settle, which may be running on the suite's thread at that moment.
//
// Known faults: a driver may declare
//   static const char* KnownFault(const char* check);
// which returns, for the name of a check its factory is known to fail, the
// reason (e.g. what is being fixed), and null for every other check. Those
// checks are then skipped with that reason, so that the others keep guarding
// the factory meanwhile.
//
// What the suite assumes of the factory, beyond the contract:
//   - Clocks from CreateSteadyClock all read one time line, and so do clocks
//     from CreateSystemClock; duration timers count on the steady one (the
//     suite reads its own CreateSteadyClock() to judge them).
//   - The shared pointer a creator returns is the timer's only owner, so the
//     suite destroys a timer by releasing it.
//
// Every wait is bounded (10 seconds): a real-time driver needs no
// knowledge of the timer's internals, and a failing timer fails a test
// instead of hanging it. Where a wait can only run out because the timer is
// deadlocked (a callback that destroys its own timer or the factory), the
// suite prints what it waited for and aborts, since the stuck thread cannot be
// reclaimed. Run the suite under ThreadSanitizer and AddressSanitizer too:
// the teardown tests are built to show a timer that lets a callback run on
// freed memory.
#pragma once

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include <time/Factory.h>
#include <time/testing/TimerConformanceChecks.h>
#include <time/testing/TimerDriver.h>

namespace Quorin::Time::Testing {

namespace ConformanceDetail {

// Whether Driver declares `static const char* KnownFault(const char* check)`.
template <typename Driver, typename = void>
struct DeclaresKnownFaults : std::false_type {};
template <typename Driver>
struct DeclaresKnownFaults<
    Driver, std::void_t<decltype(Driver::KnownFault(static_cast<const char*>(nullptr)))>>
    : std::true_type {};

// Hands a check's findings to GoogleTest, which is safe from any thread; a
// skip is kept for the test to take.
class GTestReport final : public ConformanceReport {
 public:
  void Fail(const char* file, int line, const std::string& message) override {
    ADD_FAILURE_AT(file, line) << message;
  }
  void Skip(const char* file, int line, const std::string& reason) override {
    skipped_ = true;
    reason_ = reason + " (" + file + ":" + std::to_string(line) + ")";
  }
  bool Skipped() const { return skipped_; }
  const std::string& Reason() const { return reason_; }

 private:
  bool skipped_ = false;
  std::string reason_;
};

}  // namespace ConformanceDetail

// The suite's fixture, one per driver type. Use it through
// QUORIN_TIME_TIMER_CONFORMANCE_TESTS; a test of one's own on it may use the
// driver and its factory.
template <typename DriverType>
class TimerConformance : public ::testing::Test {
  static_assert(std::is_base_of_v<TimerDriver, DriverType>,
                "the driver must derive from Quorin::Time::Testing::TimerDriver");
  static_assert(std::is_default_constructible_v<DriverType>,
                "the driver must be default-constructible");

 public:
  TimerConformance(const TimerConformance&) = delete;
  TimerConformance& operator=(const TimerConformance&) = delete;

 protected:
  TimerConformance() : factory_(&driver_.NewFactory()) {}
  ~TimerConformance() override { driver_.DestroyFactory(); }

  // Why the driver's factory is known to fail `check` (the test's name), or
  // null: see "Known faults" above.
  static const char* KnownFault(const char* check) {
    if constexpr (ConformanceDetail::DeclaresKnownFaults<DriverType>::value) {
      return DriverType::KnownFault(check);
    } else {
      static_cast<void>(check);
      return nullptr;
    }
  }

  // Runs one check of the library on this test's driver and factory.
  void RunCheck(ConformanceCheck check) {
    ConformanceDetail::GTestReport report;
    const DriverMaker makeDriver = [] { return std::unique_ptr<TimerDriver>(new DriverType()); };
    RunConformanceCheck(check, driver_, *factory_, makeDriver, report);
    if (report.Skipped()) GTEST_SKIP() << report.Reason();
  }

  DriverType driver_;
  Factory* factory_;  // the factory that the test's checks start on
};

}  // namespace Quorin::Time::Testing

// Instantiates the conformance suite for `DriverType` (default-constructible,
// derived from Quorin::Time::Testing::TimerDriver) as the GoogleTest suite
// <Prefix>Conformance, whose fixture it also declares under that name. Use it
// once, at namespace scope, in a test file.
#define QUORIN_TIME_TIMER_CONFORMANCE_TESTS(Prefix, DriverType)                                  \
  using Prefix##Conformance = ::Quorin::Time::Testing::TimerConformance<DriverType>;             \
  TEST_F(Prefix##Conformance, FirstOutcomeComesAtItsTimeNeverBefore) {                           \
    QUORIN_TIME_CONFORMANCE_CHECK_(FirstOutcomeComesAtItsTimeNeverBefore);                       \
  }                                                                                              \
  TEST_F(Prefix##Conformance, NothingCompletesOneMicrosecondBeforeItsDueTime) {                  \
    QUORIN_TIME_CONFORMANCE_CHECK_(NothingCompletesOneMicrosecondBeforeItsDueTime);              \
  }                                                                                              \
  TEST_F(Prefix##Conformance, CancelCompletesWithTheSecondOutcomeOutsideCancel) {                \
    QUORIN_TIME_CONFORMANCE_CHECK_(CancelCompletesWithTheSecondOutcomeOutsideCancel);            \
  }                                                                                              \
  TEST_F(Prefix##Conformance, CancelWinsUntilTheCallbackBegins) {                                \
    QUORIN_TIME_CONFORMANCE_CHECK_(CancelWinsUntilTheCallbackBegins);                            \
  }                                                                                              \
  TEST_F(Prefix##Conformance, ACallbackCancellingADueSiblingWins) {                              \
    QUORIN_TIME_CONFORMANCE_CHECK_(ACallbackCancellingADueSiblingWins);                          \
  }                                                                                              \
  TEST_F(Prefix##Conformance, ADueStartCancelledAtOnceCompletesOnce) {                           \
    QUORIN_TIME_CONFORMANCE_CHECK_(ADueStartCancelledAtOnceCompletesOnce);                       \
  }                                                                                              \
  TEST_F(Prefix##Conformance, IsPendingUntilTheCallbackBegins) {                                 \
    QUORIN_TIME_CONFORMANCE_CHECK_(IsPendingUntilTheCallbackBegins);                             \
  }                                                                                              \
  TEST_F(Prefix##Conformance, IdsAreUniqueAcrossFactories) {                                     \
    QUORIN_TIME_CONFORMANCE_CHECK_(IdsAreUniqueAcrossFactories);                                 \
  }                                                                                              \
  TEST_F(Prefix##Conformance, TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart) {     \
    QUORIN_TIME_CONFORMANCE_CHECK_(TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart); \
  }                                                                                              \
  TEST_F(Prefix##Conformance, UnknownIdsGiveFalse) {                                             \
    QUORIN_TIME_CONFORMANCE_CHECK_(UnknownIdsGiveFalse);                                         \
  }                                                                                              \
  TEST_F(Prefix##Conformance, StartsCompleteInTheOrderTheyBecameDue) {                           \
    QUORIN_TIME_CONFORMANCE_CHECK_(StartsCompleteInTheOrderTheyBecameDue);                       \
  }                                                                                              \
  TEST_F(Prefix##Conformance, TiesAcrossClocksCompleteInStartOrder) {                            \
    QUORIN_TIME_CONFORMANCE_CHECK_(TiesAcrossClocksCompleteInStartOrder);                        \
  }                                                                                              \
  TEST_F(Prefix##Conformance, QueuedSecondOutcomesRunBeforeDueStarts) {                          \
    QUORIN_TIME_CONFORMANCE_CHECK_(QueuedSecondOutcomesRunBeforeDueStarts);                      \
  }                                                                                              \
  TEST_F(Prefix##Conformance, CallbacksMayStartCancelAndDestroyTimers) {                         \
    QUORIN_TIME_CONFORMANCE_CHECK_(CallbacksMayStartCancelAndDestroyTimers);                     \
  }                                                                                              \
  TEST_F(Prefix##Conformance, ACallbackMayDestroyTheFactory) {                                   \
    QUORIN_TIME_CONFORMANCE_CHECK_(ACallbackMayDestroyTheFactory);                               \
  }                                                                                              \
  TEST_F(Prefix##Conformance, DestroyingATimerCompletesItsStartsBeforeReturning) {               \
    QUORIN_TIME_CONFORMANCE_CHECK_(DestroyingATimerCompletesItsStartsBeforeReturning);           \
  }                                                                                              \
  TEST_F(Prefix##Conformance, DestroyingTheFactoryCompletesEveryStart) {                         \
    QUORIN_TIME_CONFORMANCE_CHECK_(DestroyingTheFactoryCompletesEveryStart);                     \
  }                                                                                              \
  TEST_F(Prefix##Conformance, TeardownKeepsEachStartPendingUntilItsCallbackBegins) {             \
    QUORIN_TIME_CONFORMANCE_CHECK_(TeardownKeepsEachStartPendingUntilItsCallbackBegins);         \
  }                                                                                              \
  TEST_F(Prefix##Conformance, CancelsRacingTheFactorysDestructionCompleteEachStartOnce) {        \
    QUORIN_TIME_CONFORMANCE_CHECK_(CancelsRacingTheFactorysDestructionCompleteEachStartOnce);    \
  }                                                                                              \
  TEST_F(Prefix##Conformance, DestroyingAnOwnerWaitsForItsRunningCallback) {                     \
    QUORIN_TIME_CONFORMANCE_CHECK_(DestroyingAnOwnerWaitsForItsRunningCallback);                 \
  }                                                                                              \
  TEST_F(Prefix##Conformance, DestroyingAnOwnerFromItsOwnCallbackDoesNotWait) {                  \
    QUORIN_TIME_CONFORMANCE_CHECK_(DestroyingAnOwnerFromItsOwnCallbackDoesNotWait);              \
  }                                                                                              \
  TEST_F(Prefix##Conformance, EmptyCompletionCallbacksCompleteAsUsual) {                         \
    QUORIN_TIME_CONFORMANCE_CHECK_(EmptyCompletionCallbacksCompleteAsUsual);                     \
  }                                                                                              \
  TEST_F(Prefix##Conformance, RandomSequencesCompleteEveryStartOnce) {                           \
    QUORIN_TIME_CONFORMANCE_CHECK_(RandomSequencesCompleteEveryStartOnce);                       \
  }

// One check, or its skip when the driver names it a known fault.
#define QUORIN_TIME_CONFORMANCE_CHECK_(Check)                        \
  if (const char* const knownFault = this->KnownFault(#Check)) {     \
    GTEST_SKIP() << "known to fail on this factory: " << knownFault; \
  }                                                                  \
  this->RunCheck(::Quorin::Time::Testing::ConformanceCheck::Check)
