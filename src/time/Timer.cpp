/*
 * Lets callers start a timer with two separate callbacks, one per outcome, on top of the single
 * StartWithReason that takes a reason. Both Start methods go through StartWithOutcomes, which
 * packs the callbacks into an OutcomeDispatcher and returns the id StartWithReason gave. The
 * dispatcher later picks the callback by the reason it receives.
 */
#include <time/Timer.h>

#include <utility>

namespace Quorin::Time {

namespace {

// The completion callback's target: the caller's two callbacks and nothing
// else. Routes on the full 32-bit value of the reason.
class OutcomeDispatcher {
 public:
  OutcomeDispatcher(std::function<void()> onFirstOutcome, std::function<void()> onSecondOutcome)
      : onFirstOutcome_(std::move(onFirstOutcome)), onSecondOutcome_(std::move(onSecondOutcome)) {}

  // Runs at most one callback per call. A reason that is neither outcome falls to the default
  // branch and is ignored.
  void operator()(ITimer::FinishReason reason) const {
    switch (static_cast<std::int32_t>(reason)) {
      case static_cast<std::int32_t>(ITimer::FinishReason::FirstOutcome):
        // Either callback may be empty; calling an empty std::function would throw
        // std::bad_function_call, so that outcome passes silently.
        if (onFirstOutcome_) onFirstOutcome_();
        break;
      case static_cast<std::int32_t>(ITimer::FinishReason::SecondOutcome):
        if (onSecondOutcome_) onSecondOutcome_();
        break;
      default:
        break;
    }
  }

 private:
  std::function<void()> onFirstOutcome_;
  std::function<void()> onSecondOutcome_;
};

// Copies the callbacks into a local completion callback (one allocation) and
// passes a copy of it (a second allocation) to StartWithReason.
template <typename Timer, typename Time>
TimerId* StartWithOutcomes(Timer& timer, const Time& time,
                           const std::function<void()>& onFirstOutcome,
                           const std::function<void()>& onSecondOutcome) {
  // An exception while copying the callbacks or building the completion leaves before
  // StartWithReason is called, so no start exists that would need cancelling.
  OutcomeDispatcher dispatcher(onFirstOutcome, onSecondOutcome);
  // Moving the dispatcher spares a second copy of both callbacks, whose captures may be large.
  const std::function<void(ITimer::FinishReason)> completion(std::move(dispatcher));
  return timer.StartWithReason(time, completion);
}

}  // namespace

ITimer::ITimer() noexcept = default;
ITimer::ITimer(const ITimer&) noexcept = default;
ITimer& ITimer::operator=(const ITimer&) noexcept = default;
ITimer::~ITimer() = default;

IDurationTimer::IDurationTimer() noexcept = default;
IDurationTimer::IDurationTimer(const IDurationTimer&) noexcept = default;
IDurationTimer::IDurationTimer(IDurationTimer&&) noexcept = default;
IDurationTimer& IDurationTimer::operator=(const IDurationTimer&) noexcept = default;
IDurationTimer& IDurationTimer::operator=(IDurationTimer&&) noexcept = default;
IDurationTimer::~IDurationTimer() = default;

// The callbacks arrive by value but are passed on by reference and copied again, so the caller's
// arguments live until Start returns.
TimerId* IDurationTimer::Start(const Duration& duration, std::function<void()> onFirstOutcome,
                               std::function<void()> onSecondOutcome) {
  return StartWithOutcomes(*this, duration, onFirstOutcome, onSecondOutcome);
}

IDeadlineTimer::IDeadlineTimer() noexcept = default;
IDeadlineTimer::IDeadlineTimer(const IDeadlineTimer&) noexcept = default;
IDeadlineTimer::IDeadlineTimer(IDeadlineTimer&&) noexcept = default;
IDeadlineTimer& IDeadlineTimer::operator=(const IDeadlineTimer&) noexcept = default;
IDeadlineTimer& IDeadlineTimer::operator=(IDeadlineTimer&&) noexcept = default;
IDeadlineTimer::~IDeadlineTimer() = default;

TimerId* IDeadlineTimer::Start(const TimePoint& deadline, std::function<void()> onFirstOutcome,
                               std::function<void()> onSecondOutcome) {
  return StartWithOutcomes(*this, deadline, onFirstOutcome, onSecondOutcome);
}

}  // namespace Quorin::Time
