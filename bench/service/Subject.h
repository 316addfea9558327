// Subject.h: what every system under test offers the two loads, and the log
// in which the fire load stamps completions.
//
// A subject is made for one round with its number of timers and of driving
// threads. The timers are numbered 0..timers-1; driving thread t owns the
// range SliceBegin(t)..SliceBegin(t+1) and only ever touches those. Two kinds:
//   - from other threads: the subject completes timers on a thread of its
//     own (the service's worker, a thread running the io_context or the
//     event loop); the driving threads call it concurrently;
//   - in its loop (RunsOnCaller): the one driving thread is the loop's
//     thread; it calls Poll between batches of work and RunUntilFired to let
//     the loop complete the fire load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quorin::ServiceBench {

using Clock = std::chrono::steady_clock;

// The timeout of the churn load: far enough out that none fires.
constexpr std::chrono::seconds kTimeout{30};

// Nanoseconds on the standard steady clock (CLOCK_MONOTONIC on Linux, the
// clock libevent and libuv read too).
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Waits until `counter` reaches `target`; gives up the run after two minutes.
inline void AwaitCount(const std::atomic<std::uint64_t>& counter, std::uint64_t target,
                       const char* who) {
  const std::int64_t giveUp = NowNs() + std::int64_t{120'000'000'000};
  while (counter.load(std::memory_order_relaxed) < target) {
    if (NowNs() > giveUp) {
      std::fprintf(stderr, "%s: cancellations still not run after 120 s\n", who);
      std::abort();
    }
    std::this_thread::yield();
  }
}

// Deadlines and completions of the fire load, indexed by timer. Deadlines
// are whole microseconds, so that every subject is given the same instant.
// Completions are stamped by the one thread that completes timers.
struct FireLog {
  explicit FireLog(std::size_t timers) : deadlineNs(timers), completedNs(timers) {}
  void Complete(std::uint32_t timer) {
    completedNs[timer] = NowNs();
    fired.store(fired.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  std::vector<std::int64_t> deadlineNs;
  std::vector<std::int64_t> completedNs;
  std::atomic<std::size_t> fired{0};
};

struct SubjectSetup {
  std::size_t timers = 0;
  int threads = 1;
  // The fire load: the subject asks for the library's precise time where it
  // has such a switch, and completes into `log`. Null for the churn load.
  FireLog* log = nullptr;

  std::size_t SliceBegin(int thread) const {
    return timers * static_cast<std::size_t>(thread) / static_cast<std::size_t>(threads);
  }
};

class Subject {
 public:
  Subject() = default;
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;
  // Stops every pending timer and the subject's own thread, if any.
  virtual ~Subject() = default;

  // Churn: starts timers [begin, end) due kTimeout from now.
  virtual void StartTimeouts(int thread, std::size_t begin, std::size_t end) = 0;
  // Churn: for each listed timer, cancels its pending start and starts it
  // again due kTimeout from now (one pair each).
  virtual void Restart(int thread, const std::uint32_t* timers, std::size_t count) = 0;
  // Fire: starts timers [begin, end) due at their deadlines in the log.
  virtual void StartDeadlines(int thread, std::size_t begin, std::size_t end) = 0;
  // Returns once the subject holds every start made so far in its timer
  // queue. Where the starting calls insert it themselves, at once; where a
  // thread of the subject's takes starts in later, after it has.
  virtual void Settle() {}
  // Churn: returns once the subject has run the cancellation callback of
  // `cancels` cancels in all (counting from the subject's making). Where
  // Cancel runs nothing later (libevent, libuv), at once.
  virtual void AwaitCancellations(std::uint64_t /*cancels*/) {}

  // In-loop subjects only.
  virtual bool RunsOnCaller() const { return false; }
  // One turn of the loop that does not block.
  virtual void Poll() {}
  // Runs the loop until the log counts every timer as fired.
  virtual void RunUntilFired() {}
};

// One row of the tables: a system driven one way.
struct System {
  std::string name;
  bool churn = true;               // takes part in the churn load
  bool fire = true;                // takes part in the fire load
  std::vector<int> threads{1, 4};  // driving-thread counts it allows
  std::function<std::unique_ptr<Subject>(const SubjectSetup&)> make;
};

// Every system and variant, in table order (Systems.cpp).
std::vector<System> AllSystems();

}  // namespace Quorin::ServiceBench
