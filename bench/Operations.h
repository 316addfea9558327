// Operations.h: each measured library operation beside its raw baseline.
//
// Shared by the timing benchmarks and the instruction-count driver, so both
// measure exactly the same code. Every operation comes as a pair of inline
// functions, Library* and Raw*, doing the same work once: the library call,
// or what a caller would write with the standard library alone.
//
// Notes:
//   - Library objects are reached through Opaque(), so the compiler cannot
//     see their dynamic type and must make the virtual call the library's
//     users make.
//   - Keep() forces a result to be computed and stored; it emits no
//     instruction of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <core/TimerSimple.h>
#include <time/Chronometer.h>
#include <time/Clock.h>
#include <time/ClockFactory.h>
#include <time/Factory.h>
#include <time/SteadyClock.h>
#include <time/SystemClock.h>
#include <time/Timer.h>

namespace Quorin::Bench {

// Makes the compiler treat `value` as read by unknown code, and all memory
// as possibly changed.
template <typename T>
inline void Keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// Returns `object` through a pointer the compiler cannot follow.
template <typename T>
inline T& Opaque(T& object) {
  T* pointer = &object;
  asm volatile("" : "+r"(pointer));
  return *pointer;
}

// A deadline timer that keeps its clock and starts nothing.
class TrivialDeadlineTimer final : public Time::IDeadlineTimer {
 public:
  explicit TrivialDeadlineTimer(std::shared_ptr<Time::IClock> clock) : clock_(std::move(clock)) {}

  bool Cancel(Time::TimerId*) override { return false; }
  bool IsPending(const Time::TimerId*) const override { return false; }
  Time::TimerId* StartWithReason(const Time::TimePoint&,
                                 Time::ITimer::CompletionCallback) override {
    return nullptr;
  }

 private:
  std::shared_ptr<Time::IClock> clock_;
};

// The smallest application factory: deadline timers that keep their clock.
class TrivialFactory final : public Time::Factory {
 public:
  std::shared_ptr<Time::IDurationTimer> CreateDurationTimer() override { return nullptr; }
  std::shared_ptr<Time::IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<Time::IClock>& clock) override {
    return std::make_shared<TrivialDeadlineTimer>(clock);
  }
};

// Everything the operations work on, set up once.
struct Subjects {
  Time::SteadyClock steady;
  Time::SystemClock system;
  Time::Chronometer chronometer;
  Time::TimePoint mark = steady.Now();
  std::int64_t counter = 0;
  Time::ClockFactory clockFactory;
  TrivialFactory factory;
  TrivialDeadlineTimer timer{nullptr};
  Time::TimePoint deadline = mark;
  std::function<void()> onFirst = [] {};
  std::function<void()> onSecond = [] {};
  // What Start builds: a completion callback holding copies of both callbacks.
  Time::ITimer::CompletionCallback completion =
      [first = onFirst, second = onSecond](Time::ITimer::FinishReason reason) {
        if (reason == Time::ITimer::FinishReason::FirstOutcome && first) first();
        if (reason == Time::ITimer::FinishReason::SecondOutcome && second) second();
      };
};

// --- clock reads -------------------------------------------------------------

inline Time::TimePoint RawSteadyReading() {
  return Time::TimePoint(std::chrono::duration_cast<Time::Duration>(
      std::chrono::steady_clock::now().time_since_epoch()));
}

inline void LibrarySteadyNow(Subjects& s) {
  Keep(Opaque<const Time::IClock>(s.steady).Now());
}
inline void RawSteadyNow(Subjects&) {
  Keep(RawSteadyReading());
}

inline void LibrarySystemNow(Subjects& s) {
  Keep(Opaque<const Time::IClock>(s.system).Now());
}
inline void RawSystemNow(Subjects&) {
  Keep(Time::TimePoint(std::chrono::duration_cast<Time::Duration>(
      std::chrono::system_clock::now().time_since_epoch())));
}

inline void LibraryTimeStamp(Subjects& s) {
  Keep(Opaque<const Time::IChronometer>(s.chronometer).GetCurrentTimeStamp());
}
inline void RawTimeStamp(Subjects& s) {
  Keep(RawSteadyReading() - Opaque(s.mark));
}

// --- scoped accumulator --------------------------------------------------------

inline void LibraryTimerSimple(Subjects& s) {
  const Core::TimerSimple scope(Opaque(s.counter));
}
inline void RawTimerSimple(Subjects& s) {
  const auto start = std::chrono::steady_clock::now();
  std::int64_t& counter = Opaque(s.counter);
  const auto end = std::chrono::steady_clock::now();
  const std::int64_t micros =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000;
  counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(counter) +
                                      static_cast<std::uint64_t>(micros));
}

// --- creators --------------------------------------------------------------------

inline void LibraryCreateSteadyClock(Subjects& s) {
  Keep(Opaque(s.clockFactory).CreateSteadyClock());
}
inline void RawCreateSteadyClock(Subjects&) {
  Keep(std::shared_ptr<Time::ISteadyClock>(std::make_shared<Time::SteadyClock>()));
}

inline void LibraryCreateSystemClock(Subjects& s) {
  Keep(Opaque(s.clockFactory).CreateSystemClock());
}
inline void RawCreateSystemClock(Subjects&) {
  Keep(std::shared_ptr<Time::ISystemClock>(std::make_shared<Time::SystemClock>()));
}

inline void LibraryCreateChronometer(Subjects& s) {
  Keep(Opaque(s.clockFactory).CreateChronometer());
}
inline void RawCreateChronometer(Subjects&) {
  Keep(std::shared_ptr<Time::IChronometer>(std::make_shared<Time::Chronometer>()));
}

// The same clock and timer, made and joined without the factory's dispatch.
inline void LibraryCreateSteadyDeadlineTimer(Subjects& s) {
  Keep(Opaque<Time::Factory>(s.factory).CreateSteadyDeadlineTimer());
}
inline void RawCreateSteadyDeadlineTimer(Subjects&) {
  const std::shared_ptr<Time::IClock> clock = std::make_shared<Time::SteadyClock>();
  Keep(std::shared_ptr<Time::IDeadlineTimer>(std::make_shared<TrivialDeadlineTimer>(clock)));
}

// --- start adapter -----------------------------------------------------------------

inline void LibraryStart(Subjects& s) {
  Keep(Opaque<Time::IDeadlineTimer>(s.timer).Start(s.deadline, s.onFirst, s.onSecond));
}
inline void RawStart(Subjects& s) {
  Keep(Opaque<Time::IDeadlineTimer>(s.timer).StartWithReason(s.deadline, s.completion));
}

}  // namespace Quorin::Bench

// X-macro of every pair: QUORIN_BENCH_OPERATION(Name, "label").
#define QUORIN_BENCH_OPERATIONS(X)                                   \
  X(SteadyNow, "SteadyClock::Now")                                   \
  X(SystemNow, "SystemClock::Now")                                   \
  X(TimeStamp, "Chronometer::GetCurrentTimeStamp")                   \
  X(TimerSimple, "TimerSimple scope")                                \
  X(CreateSteadyClock, "ClockFactory::CreateSteadyClock")            \
  X(CreateSystemClock, "ClockFactory::CreateSystemClock")            \
  X(CreateChronometer, "ClockFactory::CreateChronometer")            \
  X(CreateSteadyDeadlineTimer, "Factory::CreateSteadyDeadlineTimer") \
  X(Start, "IDeadlineTimer::Start")
