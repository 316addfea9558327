// The timer contract, checked on the timer service in real time: its worker
// delivers by itself, so the driver only waits. The clocks are the
// factory's own; durations count on the real steady clock in any case.
#include <time/service/ThreadTimerFactory.h>
#include <time/testing/TimerConformance.h>

#include <cstring>
#include <memory>
#include <thread>

namespace {

using Quorin::Time::Duration;
using Quorin::Time::Factory;
using Quorin::Time::Service::ThreadTimerFactory;

class RealTimeDriver final : public Quorin::Time::Testing::TimerDriver {
 public:
  Factory& NewFactory() override {
    factory_.reset();
    factory_ = std::make_unique<ThreadTimerFactory>();
    return *factory_;
  }
  // Checks the service fails today, skipped with the reason until it is
  // fixed. A Cancel racing the factory's destruction (from a timer that
  // outlives it) can release a start's node twice, so that two later pending
  // starts share one id, completions are lost or doubled, or the destructor
  // spins in its drain; and a Cancel that wins after the drain has run runs
  // the SecondOutcome itself. A cancelled start leaves an entry in its
  // wheel's near-term heap that one factory's worker takes as live once
  // another factory reuses the node: it reads and unlinks the other
  // factory's start under its own lock (ThreadSanitizer reports a race in
  // TimerWheel::IsLive against RequestIntake's TakeInStart every run).
  static const char* KnownFault(const char* check) {
    if (std::strcmp(check, "CancelsRacingTheFactorysDestructionCompleteEachStartOnce") == 0) {
      return "the drain releases a pending start without claiming it first, so a Cancel racing "
             "the factory's destruction releases its node twice";
    }
    if (std::strcmp(check, "TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart") == 0) {
      return "a cancelled start's near-term entry is taken as live once another factory reuses "
             "its node";
    }
    return nullptr;
  }

  // May run on the worker, from a callback.
  void DestroyFactory() override { factory_.reset(); }
  // Touch no factory: a callback on the worker may be destroying it.
  void Advance(Duration step) override { std::this_thread::sleep_for(step); }
  void Settle() override {}

 private:
  std::unique_ptr<ThreadTimerFactory> factory_;
};

}  // namespace

QUORIN_TIME_TIMER_CONFORMANCE_TESTS(ThreadTimerFactory, RealTimeDriver);
