// Plugging timers in: a deadline timer that the application's loop drives,
// the factory that creates it, and a clock creator overridden to hand out a
// clock that the application moves by hand. Exits non-zero if a timer breaks
// one of its promises.
#include <time/Clock.h>
#include <time/Factory.h>
#include <time/SteadyClock.h>
#include <time/Timer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

using namespace Quorin::Time;

// A timer completed by the application's loop: RunDue completes every start
// whose deadline is not after its clock's Now. It is a deadline timer and a
// duration timer at once (a duration counts from the clock's Now at Start);
// both share the one ITimer base.
//
// Its promises:
//   - Each start completes exactly once: with FirstOutcome from RunDue when
//     the deadline has passed, or with SecondOutcome from Cancel or from the
//     timer's destruction. Whoever removes a start from pending_ completes it.
//   - Completions run outside the lock, so a callback may start or cancel.
//   - An id is a ticket number, not an address: Cancel and IsPending look it
//     up among the tickets this timer handed out and never dereference it.
//     Tickets are unique across all LoopTimers and never reused, so an id of
//     another timer, of a completed start, or null is simply not found.
//   - Thread safety: every operation may be called from any thread.
class LoopTimer : public IDeadlineTimer, public IDurationTimer {
 public:
  explicit LoopTimer(std::shared_ptr<IClock> clock) : clock_(std::move(clock)) {}
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;
  ~LoopTimer() override {
    Complete(TakeWhere([](const Pending&) { return true; }), FinishReason::SecondOutcome);
  }

  using IDeadlineTimer::Start;
  using IDurationTimer::Start;

  TimerId* StartWithReason(const TimePoint& deadline, CompletionCallback onComplete) override {
    static std::atomic<std::uintptr_t> lastTicket{0};
    const std::uintptr_t ticket = ++lastTicket;  // never 0, so never null
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace(ticket, Pending{ticket, deadline, std::move(onComplete)});
    return reinterpret_cast<TimerId*>(ticket);
  }

  TimerId* StartWithReason(const Duration& duration, CompletionCallback onComplete) override {
    // Wraps, as the library's own arithmetic does, instead of overflowing.
    const auto now = static_cast<std::uint64_t>(clock_->Now().time_since_epoch().count());
    const auto ticks =
        static_cast<std::int64_t>(now + static_cast<std::uint64_t>(duration.count()));
    return StartWithReason(TimePoint(Duration(ticks)), std::move(onComplete));
  }

  bool Cancel(TimerId* id) override {
    const std::uintptr_t ticket = reinterpret_cast<std::uintptr_t>(id);
    return Complete(TakeWhere([ticket](const Pending& start) { return start.ticket == ticket; }),
                    FinishReason::SecondOutcome) != 0;
  }

  bool IsPending(const TimerId* id) const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pending_.count(reinterpret_cast<std::uintptr_t>(id)) != 0;
  }

  // Completes the starts whose deadline has passed, in the order they were
  // started. Returns how many it completed.
  std::size_t RunDue() {
    const TimePoint now = clock_->Now();
    return Complete(TakeWhere([now](const Pending& start) { return start.deadline <= now; }),
                    FinishReason::FirstOutcome);
  }

 private:
  struct Pending {
    std::uintptr_t ticket;
    TimePoint deadline;
    CompletionCallback onComplete;
  };

  // Removes the matching starts under the lock and hands them to the caller,
  // which completes them: each start leaves pending_ once, so completes once.
  template <typename Predicate>
  std::vector<CompletionCallback> TakeWhere(Predicate matches) {
    std::vector<CompletionCallback> taken;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (matches(it->second)) {
        taken.push_back(std::move(it->second.onComplete));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  static std::size_t Complete(std::vector<CompletionCallback> starts, FinishReason reason) {
    for (CompletionCallback& onComplete : starts) {
      onComplete(reason);
    }
    return starts.size();
  }

  std::shared_ptr<IClock> clock_;  // kept: the creator's copy is released
  mutable std::mutex mutex_;
  std::map<std::uintptr_t, Pending> pending_;  // by ticket, so in start order
};

// The application's factory: creates LoopTimers and is the loop that drives
// them. Factory supplies CreateSteadyDeadlineTimer and CreateSystemDeadlineTimer
// on top of CreateDeadlineTimer. Use from one thread.
class LoopFactory : public Factory {
 public:
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    return Track(std::make_shared<LoopTimer>(clock));
  }

  std::shared_ptr<IDurationTimer> CreateDurationTimer() override {
    return Track(std::make_shared<LoopTimer>(CreateSteadyClock()));
  }

  // One turn of the loop: RunDue on every timer still alive.
  std::size_t RunDue() {
    std::size_t completed = 0;
    for (const std::weak_ptr<LoopTimer>& entry : timers_) {
      if (const std::shared_ptr<LoopTimer> timer = entry.lock()) {
        completed += timer->RunDue();
      }
    }
    return completed;
  }

 private:
  std::shared_ptr<LoopTimer> Track(std::shared_ptr<LoopTimer> timer) {
    timers_.push_back(timer);  // weak: the loop does not keep timers alive
    return timer;
  }

  std::vector<std::weak_ptr<LoopTimer>> timers_;
};

// A monotonic clock that moves only when told to: simulated time.
class ManualClock : public ISteadyClock {
 public:
  TimePoint Now() const override { return TimePoint(Duration(now_.load())); }
  void Advance(Duration by) { now_.fetch_add(by.count()); }  // atomics wrap

 private:
  std::atomic<std::int64_t> now_{0};
};

// Overrides the steady clock creator: every steady timer of this factory,
// duration timers included, runs on its one ManualClock.
class SimulatedFactory : public LoopFactory {
 public:
  std::shared_ptr<ISteadyClock> CreateSteadyClock() override { return clock_; }
  ManualClock& Clock() { return *clock_; }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

int main() {
  using std::chrono::milliseconds;
  int failures = 0;
  const auto check = [&failures](bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    failures += ok ? 0 : 1;
  };

  // The road of a deadline timer, on simulated time.
  SimulatedFactory factory;
  std::shared_ptr<IDeadlineTimer> timer = factory.CreateSteadyDeadlineTimer();
  int expired = 0;
  int cancelled = 0;
  const auto onExpired = [&expired] { ++expired; };
  const auto onCancelled = [&cancelled] { ++cancelled; };

  const TimePoint now = factory.Clock().Now();
  TimerId* const soon = timer->Start(now + milliseconds(10), onExpired, onCancelled);
  TimerId* const late = timer->Start(now + milliseconds(20), onExpired, onCancelled);
  check(timer->IsPending(soon) && timer->IsPending(late), "both starts are pending");
  check(timer->Cancel(late) && cancelled == 1, "Cancel completes a start with the second outcome");
  check(!timer->Cancel(late) && cancelled == 1, "a cancelled start does not complete again");
  check(factory.RunDue() == 0 && expired == 0, "nothing is due before the deadline");
  factory.Clock().Advance(milliseconds(10));
  check(factory.RunDue() == 1 && expired == 1, "at the deadline, the first outcome runs");
  check(!timer->IsPending(soon) && !timer->Cancel(soon), "a completed start is not pending");

  // Ids this timer did not hand out are not found, and never dereferenced.
  int unrelated = 0;
  TimerId* const foreign = reinterpret_cast<TimerId*>(&unrelated);
  const std::shared_ptr<IDeadlineTimer> other = factory.CreateSteadyDeadlineTimer();
  TimerId* const othersId = other->Start(now, onExpired, onCancelled);
  check(!timer->IsPending(nullptr) && !timer->Cancel(nullptr), "a null id is not pending");
  check(!timer->IsPending(foreign) && !timer->Cancel(foreign), "a foreign id is not pending");
  check(!timer->Cancel(othersId) && other->IsPending(othersId), "another timer's id is not ours");

  // A duration timer counts from the clock's Now at Start.
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  delay->Start(milliseconds(5), onExpired, onCancelled);
  factory.Clock().Advance(milliseconds(5));
  check(factory.RunDue() == 2 && expired == 3, "the delay and the other timer's start expire");

  // Destroying a timer completes what is still pending, with the second outcome.
  timer->Start(now + milliseconds(100), onExpired, onCancelled);
  const std::weak_ptr<IDeadlineTimer> watch = timer;
  timer.reset();
  check(watch.expired() && cancelled == 2, "destruction completes the pending start");

  // The default clock creator: a real SteadyClock; a deadline already reached
  // is due at the next turn of the loop.
  LoopFactory realTime;
  const std::shared_ptr<IDeadlineTimer> real = realTime.CreateSteadyDeadlineTimer();
  real->Start(SteadyClock().Now(), onExpired, onCancelled);
  check(realTime.RunDue() == 1 && expired == 4, "a real-time deadline in the past is due");

  return failures == 0 ? 0 : 1;
}
