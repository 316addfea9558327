// RunConformanceCheck.cpp: runs one conformance check by its name, with the
// report its failures go to, and the report's plumbing (Expect.h).
#include <time/testing/TimerConformanceChecks.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "conformance/Checks.h"
#include "conformance/Expect.h"

namespace Quorin::Time::Testing {

// Maps a check's enumerator to its name and member function, and runs that function on a fresh
// Checks object while the caller's report is installed in a process-wide slot. A failure reads
// that slot, adds the trace texts of the thread it occurs on, and passes the result to the report
// as a failure or a skip. The slot is filled before the check starts and cleared however it ends,
// so a failure raised outside a run is dropped. Since there is one slot for the process, runs must
// not overlap: a second one would redirect the first one's failures.
ConformanceReport::~ConformanceReport() = default;

namespace ConformanceDetail {

namespace {

// Set for the run of one check; read by failures on any thread. Pairs with
// the release store of RunConformanceCheck, which happens before the check
// starts the threads that read it.
std::atomic<ConformanceReport*> currentReport{nullptr};

// The texts of the ScopedTraces alive on this thread, outermost first.
thread_local std::vector<std::string> traces;

// One row of the lookup: either both members are set or, for a value Find does not know, both are
// null.
struct Entry {
  const char* name;
  void (Checks::*run)();
};

// The name and the function of a case are spelled separately, so renaming a check means changing
// both. The switch has no default, which lets compilers that check enum switches warn of an
// enumerator without a case.
Entry Find(ConformanceCheck check) noexcept {
  switch (check) {
    case ConformanceCheck::FirstOutcomeComesAtItsTimeNeverBefore:
      return {"FirstOutcomeComesAtItsTimeNeverBefore",
              &Checks::FirstOutcomeComesAtItsTimeNeverBefore};
    case ConformanceCheck::NothingCompletesOneMicrosecondBeforeItsDueTime:
      return {"NothingCompletesOneMicrosecondBeforeItsDueTime",
              &Checks::NothingCompletesOneMicrosecondBeforeItsDueTime};
    case ConformanceCheck::CancelCompletesWithTheSecondOutcomeOutsideCancel:
      return {"CancelCompletesWithTheSecondOutcomeOutsideCancel",
              &Checks::CancelCompletesWithTheSecondOutcomeOutsideCancel};
    case ConformanceCheck::CancelWinsUntilTheCallbackBegins:
      return {"CancelWinsUntilTheCallbackBegins", &Checks::CancelWinsUntilTheCallbackBegins};
    case ConformanceCheck::ACallbackCancellingADueSiblingWins:
      return {"ACallbackCancellingADueSiblingWins", &Checks::ACallbackCancellingADueSiblingWins};
    case ConformanceCheck::ADueStartCancelledAtOnceCompletesOnce:
      return {"ADueStartCancelledAtOnceCompletesOnce",
              &Checks::ADueStartCancelledAtOnceCompletesOnce};
    case ConformanceCheck::IsPendingUntilTheCallbackBegins:
      return {"IsPendingUntilTheCallbackBegins", &Checks::IsPendingUntilTheCallbackBegins};
    case ConformanceCheck::IdsAreUniqueAcrossFactories:
      return {"IdsAreUniqueAcrossFactories", &Checks::IdsAreUniqueAcrossFactories};
    case ConformanceCheck::TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart:
      return {"TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart",
              &Checks::TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart};
    case ConformanceCheck::UnknownIdsGiveFalse:
      return {"UnknownIdsGiveFalse", &Checks::UnknownIdsGiveFalse};
    case ConformanceCheck::StartsCompleteInTheOrderTheyBecameDue:
      return {"StartsCompleteInTheOrderTheyBecameDue",
              &Checks::StartsCompleteInTheOrderTheyBecameDue};
    case ConformanceCheck::TiesAcrossClocksCompleteInStartOrder:
      return {"TiesAcrossClocksCompleteInStartOrder",
              &Checks::TiesAcrossClocksCompleteInStartOrder};
    case ConformanceCheck::QueuedSecondOutcomesRunBeforeDueStarts:
      return {"QueuedSecondOutcomesRunBeforeDueStarts",
              &Checks::QueuedSecondOutcomesRunBeforeDueStarts};
    case ConformanceCheck::CallbacksMayStartCancelAndDestroyTimers:
      return {"CallbacksMayStartCancelAndDestroyTimers",
              &Checks::CallbacksMayStartCancelAndDestroyTimers};
    case ConformanceCheck::ACallbackMayDestroyTheFactory:
      return {"ACallbackMayDestroyTheFactory", &Checks::ACallbackMayDestroyTheFactory};
    case ConformanceCheck::DestroyingATimerCompletesItsStartsBeforeReturning:
      return {"DestroyingATimerCompletesItsStartsBeforeReturning",
              &Checks::DestroyingATimerCompletesItsStartsBeforeReturning};
    case ConformanceCheck::DestroyingTheFactoryCompletesEveryStart:
      return {"DestroyingTheFactoryCompletesEveryStart",
              &Checks::DestroyingTheFactoryCompletesEveryStart};
    case ConformanceCheck::TeardownKeepsEachStartPendingUntilItsCallbackBegins:
      return {"TeardownKeepsEachStartPendingUntilItsCallbackBegins",
              &Checks::TeardownKeepsEachStartPendingUntilItsCallbackBegins};
    case ConformanceCheck::CancelsRacingTheFactorysDestructionCompleteEachStartOnce:
      return {"CancelsRacingTheFactorysDestructionCompleteEachStartOnce",
              &Checks::CancelsRacingTheFactorysDestructionCompleteEachStartOnce};
    case ConformanceCheck::DestroyingAnOwnerWaitsForItsRunningCallback:
      return {"DestroyingAnOwnerWaitsForItsRunningCallback",
              &Checks::DestroyingAnOwnerWaitsForItsRunningCallback};
    case ConformanceCheck::DestroyingAnOwnerFromItsOwnCallbackDoesNotWait:
      return {"DestroyingAnOwnerFromItsOwnCallbackDoesNotWait",
              &Checks::DestroyingAnOwnerFromItsOwnCallbackDoesNotWait};
    case ConformanceCheck::EmptyCompletionCallbacksCompleteAsUsual:
      return {"EmptyCompletionCallbacksCompleteAsUsual",
              &Checks::EmptyCompletionCallbacksCompleteAsUsual};
    case ConformanceCheck::RandomSequencesCompleteEveryStartOnce:
      return {"RandomSequencesCompleteEveryStartOnce",
              &Checks::RandomSequencesCompleteEveryStartOnce};
  }
  // Reached by a value that matches no case, such as an integer cast to the enum.
  // ConformanceCheckName then returns null, and RunConformanceCheck reports a failure instead of
  // calling through a null member pointer.
  return {nullptr, nullptr};
}

}  // namespace

// Stores the bare pointer without owning it, so the report must outlive its time in the slot. Null
// empties the slot.
void SetReport(ConformanceReport* report) noexcept {
  currentReport.store(report, std::memory_order_release);
}

ConformanceReport* Report() noexcept {
  return currentReport.load(std::memory_order_acquire);
}

// Walks the stack backwards, so the innermost trace comes first: with "round 3" pushed before
// "seed 1", the text is "\n  (seed 1)\n  (round 3)". The stack is thread-local, so a failure on a
// helper thread lacks the traces of the thread running the check.
std::string Traces() {
  std::string text;
  for (auto it = traces.rbegin(); it != traces.rend(); ++it) text += "\n  (" + *it + ")";
  return text;
}

ScopedTrace::ScopedTrace(const Message& message) {
  traces.push_back(message.Text());
}

// Removes the last text, whichever it is, so traces must end in reverse order of their creation
// and on the thread that made them. Scoped local variables ensure both.
ScopedTrace::~ScopedTrace() {
  traces.pop_back();
}

// Taking the message by assignment lets a chain of << on the right finish first, because << binds
// more tightly than =.
void Failure::operator=(const Message& message) const {
  ConformanceReport* const report = Report();
  if (report == nullptr) return;
  std::string text = text_;
  const std::string more = message.Text();
  // The newline goes only between two non-empty parts: "a" and "b" give "a\nb", while an empty
  // first part gives just "b".
  if (!more.empty()) text += (text.empty() ? "" : "\n") + more;
  // Needs no separator, since each trace brings its own leading newline.
  text += Traces();
  if (kind_ == Kind::Skipped) {
    report->Skip(file_, line_, text);
  } else {
    report->Fail(file_, line_, text);
  }
}

}  // namespace ConformanceDetail

// The result is a string literal, valid for the whole program, or null for an unknown value, which
// callers must test before printing.
const char* ConformanceCheckName(ConformanceCheck check) noexcept {
  return ConformanceDetail::Find(check).name;
}

void RunConformanceCheck(ConformanceCheck check, TimerDriver& driver, Factory& factory,
                         const DriverMaker& makeDriver, ConformanceReport& report) {
  const ConformanceDetail::Entry entry = ConformanceDetail::Find(check);
  if (entry.run == nullptr) {
    // Goes to the parameter directly: the slot is not filled yet, so a Failure here would be
    // dropped.
    report.Fail(__FILE__, __LINE__, "no such conformance check");
    return;
  }
  // Clears the report however the check ends.
  struct Using {
    explicit Using(ConformanceReport& report) { ConformanceDetail::SetReport(&report); }
    Using(const Using&) = delete;
    Using& operator=(const Using&) = delete;
    ~Using() { ConformanceDetail::SetReport(nullptr); }
  };
  // Must be a named variable, as a temporary would empty the slot at the end of this statement.
  // Declared before checks, it is destroyed after it, so failures during the construction or
  // destruction of checks still reach the report.
  const Using using_(report);
  // Made anew for each run, because a check may point factory_ at another factory of the driver,
  // and that must not carry over to the next check.
  ConformanceDetail::Checks checks(driver, factory, makeDriver);
  (checks.*entry.run)();
}

}  // namespace Quorin::Time::Testing
