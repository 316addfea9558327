#include <time/service/RepeatingTimer.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <time/SteadyClock.h>

#include "../core/Saturating.h"

namespace Quorin::Time::Service {

namespace Detail {

namespace {

using Callback = std::shared_ptr<std::function<void()>>;

constexpr std::uint64_t kSignedMax = std::numeric_limits<std::int64_t>::max();

// `value` as a signed count: the two's complement reading of its bits.
constexpr std::int64_t ToSigned(std::uint64_t value) noexcept {
  return value <= kSignedMax ? static_cast<std::int64_t>(value)
                             : -static_cast<std::int64_t>(~value) - 1;
}

// The first point of the grid due + k * period (k >= 1) after `now`, into
// *next. False when that point lies past TimePoint::max(): it is never
// reached. A reading before `due` counts as `due`.
bool NextGridPoint(TimePoint due, Duration period, TimePoint now, TimePoint* next) noexcept {
  const auto base = static_cast<std::uint64_t>(due.time_since_epoch().count());
  const auto reading = static_cast<std::uint64_t>(std::max(now, due).time_since_epoch().count());
  const auto step = static_cast<std::uint64_t>(period.count());
  // Exact: reading >= base, so the difference is at most 2^64 - 1.
  const std::uint64_t elapsedSteps = (reading - base) / step;
  // From due to TimePoint::max(), modulo 2^64: the exact distance.
  const std::uint64_t room = kSignedMax - base;
  // (elapsedSteps + 1) * step must not pass it.
  if (elapsedSteps >= room / step) return false;
  *next = TimePoint(Duration(ToSigned(base + (elapsedSteps + 1) * step)));
  return true;
}

// From `now` until `due`, both on one clock; zero when `due` has passed.
Duration DelayUntil(TimePoint due, TimePoint now) noexcept {
  if (due <= now) return Duration(0);
  const std::uint64_t delay = static_cast<std::uint64_t>(due.time_since_epoch().count()) -
                              static_cast<std::uint64_t>(now.time_since_epoch().count());
  return delay > kSignedMax ? Duration::max() : Duration(static_cast<std::int64_t>(delay));
}

}  // namespace

// Shared with the completion callback of each tick's start, which holds it
// weakly: the state lives as long as the RepeatingTimer, or while a tick that
// has begun is still running.
//
// One recursive mutex guards everything. It is held across the timer's
// Cancel, which never runs a completion (the contract's point 2), and across
// its Start, which runs one only when the timer's factory is gone: a
// SecondOutcome, inside Start on this thread, which the recursion lets
// through. A timer whose Start waited for one of its running callbacks would
// deadlock here; the project's timers never do. It is never held across
// onTick, nor while the user's callback is destroyed.
class RepeatingTimerState : public std::enable_shared_from_this<RepeatingTimerState> {
 public:
  RepeatingTimerState(std::shared_ptr<IDurationTimer> timer, std::shared_ptr<ISteadyClock> clock)
      : timer_(std::move(timer)), clock_(std::move(clock)) {}

  void Start(Duration period, Callback onTick) {
    Callback released;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    StopLocked();
    released = std::move(onTick_);
    running_ = true;
    period_ = period;
    onTick_ = std::move(onTick);
    const TimePoint now = clock_->Now();
    const std::int64_t nowCount = now.time_since_epoch().count();
    // A first tick past the end of the clock's range never comes.
    if (!Quorin::Detail::SumFits(nowCount, period.count())) return;
    due_ = TimePoint(Duration(nowCount + period.count()));
    ArmLocked(DelayUntil(due_, now));
  }

  void Stop() {
    Callback released;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    StopLocked();
    released = std::move(onTick_);
  }

  bool IsRunning() const {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return running_;
  }

  // The RepeatingTimer's teardown: stops, waits for ticks running on other
  // threads, then lets go of the timer outside the lock (its own teardown
  // runs the cancelled start's completion, which takes the lock).
  void Shutdown() {
    std::shared_ptr<IDurationTimer> timer;
    Callback released;
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    StopLocked();
    released = std::move(onTick_);
    const std::thread::id self = std::this_thread::get_id();
    tickEnded_.wait(lock, [&] {
      return std::all_of(tickThreads_.begin(), tickThreads_.end(),
                         [&](std::thread::id thread) { return thread == self; });
    });
    timer = std::move(timer_);
    lock.unlock();
  }

 private:
  // Cancels the pending tick, if any, and makes every tick under way stale.
  // Keeps the callback: Stop, Start and the destructor release it, after
  // letting go of the lock.
  void StopLocked() {
    if (armedId_ != nullptr) timer_->Cancel(armedId_);
    armedSequence_ = 0;
    armedId_ = nullptr;
    running_ = false;
    ++generation_;
  }

  // Starts the timer for the next tick, `delay` from now. A start that the
  // timer refuses (a null id), completes inside Start, or throws, leaves the
  // repeating timer stopped; its callback is released by the next Stop,
  // Start or the destructor.
  void ArmLocked(Duration delay) {
    const std::uint64_t sequence = ++startCount_;
    armedSequence_ = sequence;
    armedId_ = nullptr;
    TimerId* id = nullptr;
    try {
      id = timer_->StartWithReason(
          delay, [weak = weak_from_this(), sequence](ITimer::FinishReason reason) {
            if (const std::shared_ptr<RepeatingTimerState> state = weak.lock()) {
              state->OnCompletion(sequence, reason);
            }
          });
    } catch (...) {
      if (armedSequence_ == sequence) armedSequence_ = 0;
      running_ = false;
      throw;
    }
    if (armedSequence_ != sequence) return;  // completed inside Start
    if (id == nullptr) {
      armedSequence_ = 0;
      running_ = false;
      return;
    }
    armedId_ = id;
  }

  void OnCompletion(std::uint64_t sequence, ITimer::FinishReason reason) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (sequence != armedSequence_) return;  // stopped or restarted since
    armedSequence_ = 0;
    armedId_ = nullptr;
    if (reason != ITimer::FinishReason::FirstOutcome) {
      // Not asked for by Stop, Start or the destructor, which make the start
      // stale first: the timer is gone or someone else cancelled it.
      StopLocked();
      return;
    }
    Callback onTick = onTick_;
    const std::uint64_t generation = generation_;
    const TimePoint due = due_;
    tickThreads_.push_back(std::this_thread::get_id());
    lock.unlock();
    try {
      if (onTick && *onTick) (*onTick)();
    } catch (...) {
      onTick.reset();
      lock.lock();
      EndTickLocked();
      if (generation == generation_) StopLocked();
      throw;
    }
    // What onTick captures may be released here, after a Stop: never under
    // the lock.
    onTick.reset();
    lock.lock();
    EndTickLocked();
    if (generation != generation_) return;  // stopped, restarted or destroyed by onTick
    const TimePoint now = clock_->Now();
    if (!NextGridPoint(due, period_, now, &due_)) return;  // past the end: running, never due
    ArmLocked(DelayUntil(due_, now));
  }

  void EndTickLocked() {
    tickThreads_.erase(
        std::find(tickThreads_.begin(), tickThreads_.end(), std::this_thread::get_id()));
    tickEnded_.notify_all();
  }

  mutable std::recursive_mutex mutex_;
  std::condition_variable_any tickEnded_;
  std::shared_ptr<IDurationTimer> timer_;
  const std::shared_ptr<ISteadyClock> clock_;
  bool running_ = false;
  Duration period_{0};
  TimePoint due_{};
  Callback onTick_;
  // Bumped by every Start and Stop: a tick that sees it change while onTick
  // runs does not start the next one.
  std::uint64_t generation_ = 0;
  // Each start of the timer has a sequence number; only the armed one's
  // completion counts. 0: nothing armed.
  std::uint64_t startCount_ = 0;
  std::uint64_t armedSequence_ = 0;
  TimerId* armedId_ = nullptr;
  // The threads running onTick now (more than one only after a restart from
  // another thread, on a timer that runs callbacks on several threads).
  std::vector<std::thread::id> tickThreads_;
};

}  // namespace Detail

namespace {

template <typename Pointer>
Pointer Required(Pointer pointer, const char* what) {
  if (!pointer) throw std::invalid_argument(what);
  return pointer;
}

}  // namespace

RepeatingTimer::RepeatingTimer(std::shared_ptr<IDurationTimer> timer)
    : RepeatingTimer(std::move(timer), std::make_shared<SteadyClock>()) {}

RepeatingTimer::RepeatingTimer(std::shared_ptr<IDurationTimer> timer,
                               std::shared_ptr<ISteadyClock> clock)
    : state_(std::make_shared<Detail::RepeatingTimerState>(
          Required(std::move(timer), "RepeatingTimer: empty timer"),
          Required(std::move(clock), "RepeatingTimer: empty clock"))) {}

RepeatingTimer::~RepeatingTimer() {
  state_->Shutdown();
}

void RepeatingTimer::Start(Duration period, std::function<void()> onTick) {
  if (period <= Duration(0)) {
    throw std::invalid_argument("RepeatingTimer::Start: the period must be positive");
  }
  state_->Start(period, std::make_shared<std::function<void()>>(std::move(onTick)));
}

void RepeatingTimer::Stop() {
  state_->Stop();
}

bool RepeatingTimer::IsRunning() const {
  return state_->IsRunning();
}

}  // namespace Quorin::Time::Service
