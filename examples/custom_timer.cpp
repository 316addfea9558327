// The road of one deadline timer. An application factory derived from Factory
// hands out a timer of the application's own, which the main thread drives by
// polling the timer's clock; Start routes its completion to one of two plain
// callbacks.
#include <time/Factory.h>
#include <time/Timer.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
using namespace Quorin::Time;

// Completes a start with FirstOutcome when Poll finds its deadline reached on
// the timer's clock, or with SecondOutcome when it is cancelled. Not thread
// safe: Start, Poll and Cancel run on the polling thread, and so do the
// callbacks.
class PollingTimer final : public IDurationTimer, public IDeadlineTimer {
 public:
  explicit PollingTimer(std::shared_ptr<IClock> clock) : clock_(std::move(clock)) {}

  const IClock& Clock() const { return *clock_; }

  TimerId* StartWithReason(const TimePoint& deadline,
                           std::function<void(FinishReason)> onComplete) override {
    pending_.push_back(std::make_unique<Pending>(Pending{deadline, std::move(onComplete)}));
    return reinterpret_cast<TimerId*>(pending_.back().get());
  }
  TimerId* StartWithReason(const Duration& duration,
                           std::function<void(FinishReason)> onComplete) override {
    return StartWithReason(clock_->Now() + duration, std::move(onComplete));
  }

  bool Cancel(TimerId* id) override {
    const std::size_t index = IndexOf(id);
    if (index == pending_.size()) return false;
    Complete(index, FinishReason::SecondOutcome);
    return true;
  }
  bool IsPending(const TimerId* id) const override { return IndexOf(id) != pending_.size(); }

  // Completes every start whose deadline has come; returns how many remain.
  std::size_t Poll() {
    const TimePoint now = clock_->Now();
    for (std::size_t i = 0; i < pending_.size();) {
      if (pending_[i]->deadline <= now) {
        Complete(i, FinishReason::FirstOutcome);
      } else {
        ++i;
      }
    }
    return pending_.size();
  }

 private:
  struct Pending {
    TimePoint deadline;
    std::function<void(FinishReason)> onComplete;
  };

  // Ids are compared by value with the ones handed out, never dereferenced.
  // Returns pending_.size() for an id that is not pending.
  std::size_t IndexOf(const TimerId* id) const {
    std::size_t i = 0;
    while (i < pending_.size() && reinterpret_cast<const TimerId*>(pending_[i].get()) != id) ++i;
    return i;
  }
  // Removes the start before running its callback, which may start again.
  void Complete(std::size_t index, FinishReason reason) {
    const std::unique_ptr<Pending> done = std::move(pending_[index]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    done->onComplete(reason);
  }

  std::shared_ptr<IClock> clock_;
  std::vector<std::unique_ptr<Pending>> pending_;
};

// The application's factory: its timers poll the clock Factory hands over.
class PollingFactory final : public Factory {
 public:
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override {
    return std::make_shared<PollingTimer>(CreateSteadyClock());
  }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    std::printf("factory: CreateDeadlineTimer got a clock with %ld owner(s); the timer keeps it\n",
                clock.use_count());
    return std::make_shared<PollingTimer>(clock);
  }
};

long long Micros(Duration d) {
  return static_cast<long long>(d.count());
}

}  // namespace

int main() {
  PollingFactory factory;
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateSteadyDeadlineTimer();
  auto& polling = dynamic_cast<PollingTimer&>(*timer);

  std::string ran = "no callback";
  const auto onFirstOutcome = [&ran] { ran = "onFirstOutcome (deadline reached)"; };
  const auto onSecondOutcome = [&ran] { ran = "onSecondOutcome (cancelled)"; };

  const TimePoint start = polling.Clock().Now();
  const TimePoint deadline = start + std::chrono::milliseconds(3);
  TimerId* id = timer->Start(deadline, onFirstOutcome, onSecondOutcome);
  std::printf("started: deadline %lld us ahead on the timer's steady clock, pending: %s\n",
              Micros(deadline - start), polling.IsPending(id) ? "yes" : "no");

  while (polling.Poll() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::printf("completed %lld us after the start: %s ran\n", Micros(polling.Clock().Now() - start),
              ran.c_str());
  const bool deadlineRan = ran.rfind("onFirstOutcome", 0) == 0;

  // A second start, cancelled before its deadline, takes the other callback.
  id = timer->Start(polling.Clock().Now() + std::chrono::seconds(1), onFirstOutcome,
                    onSecondOutcome);
  const bool cancelled = polling.Cancel(id);
  std::printf("second start cancelled: %s, %s ran; pending afterwards: %s\n",
              cancelled ? "yes" : "no", ran.c_str(), polling.IsPending(id) ? "yes" : "no");

  return deadlineRan && cancelled && ran.rfind("onSecondOutcome", 0) == 0 ? 0 : 1;
}
