/*
 * Drives one timer system, made fresh by its factory for every run, through three loads: random
 * restarts, a large idle population, and deadlines that fire. The loads share a pattern: build a
 * Subject, start its timers, take clock or counter snapshots around the phase of interest, and
 * turn the differences into figures. In the churn and fire loads, threads work on separate slices
 * of the timers and are released together, so thread creation stays out of the times. Subjects
 * that run on their caller must also be driven from here, by Poll or RunUntilFired; the others
 * progress by themselves and are waited for.
 */
#include "Loads.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "HeapCounters.h"

#if defined(__unix__)
#include <sys/resource.h>
#endif

namespace Quorin::ServiceBench {
namespace {

// Runs body(t) on `threads` new threads released together; returns the time
// from the release to the end of the last one.
template <typename Body>
std::chrono::nanoseconds OnThreads(int threads, Body body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<Clock::time_point> ends(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins without yielding, so that a worker begins as soon as it sees the release.
      while (!go.load()) {
      }
      body(t);
      ends[static_cast<std::size_t>(t)] = Clock::now();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Read before the release, so no worker's end can precede it. Joining is not in the result,
  // which uses the ends the workers recorded; `threads` must be at least 1 for there to be a
  // maximum.
  const Clock::time_point begin = Clock::now();
  go = true;
  for (auto& worker : workers) worker.join();
  return *std::max_element(ends.begin(), ends.end()) - begin;
}

// Picks timers of one slice at random (xorshift32, multiply-shift range).
class Picker {
 public:
  // The lowest bit is forced on because xorshift never leaves a state of zero.
  Picker(std::uint32_t seed, std::size_t begin, std::size_t size)
      : state_(seed | 1u), begin_(begin), size_(size) {}
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Scales the 32-bit state to the slice without a division: state 0x80000000 with size 1000
    // gives begin + 500. The result stays below begin + size as long as size is not zero.
    return static_cast<std::uint32_t>(begin_ + ((std::uint64_t{state_} * size_) >> 32));
  }

 private:
  std::uint32_t state_;
  std::size_t begin_;
  std::size_t size_;
};

// Voluntary context switches of all threads of the process so far.
std::int64_t VoluntarySwitches() {
#if defined(__unix__)
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) return usage.ru_nvcsw;
#endif
  return 0;
}

}  // namespace

ChurnFigures RunChurn(const System& system, int threads, std::size_t timers, std::size_t pairs) {
  SubjectSetup setup;
  setup.timers = timers;
  setup.threads = threads;
  std::unique_ptr<Subject> subject = system.make(setup);
  const std::chrono::nanoseconds startPhase = OnThreads(threads, [&](int t) {
    subject->StartTimeouts(t, setup.SliceBegin(t), setup.SliceBegin(t + 1));
  });

  std::vector<std::chrono::nanoseconds> worst(static_cast<std::size_t>(threads));
  // Rounds down: 1000 pairs on 3 threads make 333 each, and the figures below divide by the 999
  // done, not by 1000. At least one pair per thread is needed, or they divide by zero.
  const std::size_t perThread = pairs / static_cast<std::size_t>(threads);
  // Both snapshots enclose OnThreads, so its own vectors and thread starts are counted too; their
  // share per start shrinks as pairs grow.
  const std::uint64_t allocationsBefore = AllocationsSoFar();
  const std::int64_t switchesBefore = VoluntarySwitches();
  const std::chrono::nanoseconds elapsed = OnThreads(threads, [&](int t) {
    const std::size_t begin = setup.SliceBegin(t);
    // Fixed seeds give every system the same picks for the same threads and timers.
    Picker picker(0x9e3779b9u * static_cast<std::uint32_t>(t + 1), begin,
                  setup.SliceBegin(t + 1) - begin);
    std::uint32_t batch[kBatch];
    // Kept in a local and stored once at the end, so the threads do not write to neighbouring
    // places of `worst` while being timed.
    std::chrono::nanoseconds slowest{0};
    for (std::size_t done = 0; done < perThread;) {
      const std::size_t count = std::min(kBatch, perThread - done);
      // Picked before the clock is read, so the worst batch holds no random number work, though
      // the overall rate does. A timer may come up twice in a batch and is then restarted twice.
      for (std::size_t k = 0; k < count; ++k) batch[k] = picker.Next();
      const Clock::time_point start = Clock::now();
      subject->Restart(t, batch, count);
      slowest = std::max(slowest, std::chrono::nanoseconds(Clock::now() - start));
      done += count;
      // Counts towards the elapsed time but not the worst batch. The in-loop floor gets its
      // cancelled records back only here; without this step its spares would run out.
      if (subject->RunsOnCaller()) subject->Poll();
    }
    worst[static_cast<std::size_t>(t)] = slowest;
  });
  const std::uint64_t allocations = AllocationsSoFar() - allocationsBefore;
  const std::int64_t switches = VoluntarySwitches() - switchesBefore;
  const Clock::time_point catchUpStart = Clock::now();
  // Takes the number of restarts really made; passing `pairs` could wait for cancels that never
  // happened.
  subject->AwaitCancellations(perThread * static_cast<std::size_t>(threads));
  const std::chrono::nanoseconds catchUp(Clock::now() - catchUpStart);
  // Destroyed after the last clock reading, so teardown is in no figure.
  subject.reset();

  const std::size_t done = perThread * static_cast<std::size_t>(threads);
  ChurnFigures figures;
  figures.startSec = std::chrono::duration<double>(startPhase).count();
  figures.pairsPerSec = static_cast<double>(done) / std::chrono::duration<double>(elapsed).count();
  figures.catchUpMs = std::chrono::duration<double, std::milli>(catchUp).count();
  // Charges the backlog to the rate: 1,000,000 pairs in 0.5 s with 0.5 s of catching up are
  // 2,000,000 per second above, but 1,000,000 here.
  figures.sustainedPairsPerSec =
      static_cast<double>(done) / std::chrono::duration<double>(elapsed + catchUp).count();
  figures.worstBatchUs =
      std::chrono::duration<double, std::micro>(*std::max_element(worst.begin(), worst.end()))
          .count();
  figures.allocsPerStart = static_cast<double>(allocations) / static_cast<double>(done);
  figures.switchesPerKPairs = 1000.0 * static_cast<double>(switches) / static_cast<double>(done);
  return figures;
}

MemoryFigures RunMemory(const System& system, std::size_t timers) {
  SubjectSetup setup;
  setup.timers = timers;
  const std::size_t heapBefore = HeapBytesInUse();
  const std::size_t residentBefore = ResidentBytes();
  // Made after the first snapshots, so the subject's fixed costs are spread over the timers along
  // with the timers' own.
  std::unique_ptr<Subject> subject = system.make(setup);
  subject->StartTimeouts(0, 0, timers);
  subject->Settle();
  const std::size_t heapPending = HeapBytesInUse();
  const std::size_t residentPending = ResidentBytes();

  // The sizes are unsigned, so a shrunken heap would wrap to a huge number; it reads as 0 instead.
  // Growth of 8,000,000 bytes over 100,000 timers gives 80.
  auto perTimer = [timers](std::size_t before, std::size_t after) {
    return after >= before ? static_cast<double>(after - before) / static_cast<double>(timers)
                           : 0.0;
  };
  MemoryFigures figures;
  figures.heapBytesPerTimer = perTimer(heapBefore, heapPending);
  figures.residentBytesPerTimer = perTimer(residentBefore, residentPending);
  // Nothing is due for the next 30 s: an idle second, after the starts have
  // been taken in and the worker has had its last look.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr std::chrono::seconds kIdle{1};
  // The count is for the whole process, so this thread's own sleep adds to it.
  const std::int64_t switchesBefore = VoluntarySwitches();
  std::this_thread::sleep_for(kIdle);
  figures.idleSwitchesPerSec = static_cast<double>(VoluntarySwitches() - switchesBefore) /
                               static_cast<double>(kIdle.count());
  return figures;
}

FireFigures RunFire(const System& system, int threads, std::size_t timers, bool burst,
                    std::chrono::nanoseconds lead, std::chrono::nanoseconds window) {
  // Declared before the subject, which keeps a pointer to it, and so destroyed after it.
  FireLog log(timers);
  SubjectSetup setup;
  setup.timers = timers;
  setup.threads = threads;
  setup.log = &log;
  std::unique_ptr<Subject> subject = system.make(setup);

  // Whole microseconds: every subject can be given the deadline exactly.
  const std::int64_t first = (NowNs() + lead.count() + 999) / 1000 * 1000;
  // Seeded from the sizes alone, so every system meets the same offsets from its first deadline.
  // The range includes both ends: a window of 1 ms draws 0 to 1000 microseconds.
  std::mt19937_64 random(timers + static_cast<std::size_t>(threads));
  std::uniform_int_distribution<std::int64_t> offsetUs(0, window.count() / 1000);
  for (std::int64_t& deadline : log.deadlineNs) {
    deadline = burst ? first : first + offsetUs(random) * 1000;
  }

  FireFigures figures;
  figures.startSec = std::chrono::duration<double>(OnThreads(threads, [&](int t) {
                       subject->StartDeadlines(t, setup.SliceBegin(t), setup.SliceBegin(t + 1));
                     })).count();
  // True if the starts outlasted the lead: the first deadline had then passed before the last
  // start was done, and lateness may include the cost of starting.
  figures.overran = NowNs() > first;
  if (subject->RunsOnCaller()) {
    OnThreads(1, [&](int) { subject->RunUntilFired(); });
  } else {
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(120);
    while (log.fired.load(std::memory_order_acquire) < timers) {
      if (Clock::now() > giveUp) {
        std::fprintf(stderr, "%s: %zu of %zu timers completed after 120 s\n", system.name.c_str(),
                     log.fired.load(), timers);
        // Timers that have not fired have no completion time to work with, so the run ends here
        // instead of giving figures.
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Torn down before the times are read; a libevent subject with its own runner joins that thread
  // here.
  subject.reset();

  std::vector<std::int64_t> lateNs(timers);
  for (std::size_t i = 0; i < timers; ++i) {
    lateNs[i] = log.completedNs[i] - log.deadlineNs[i];
    // Early completions are counted but stay in the list as negative lateness, so they pull the
    // percentiles down.
    if (lateNs[i] < 0) ++figures.early;
  }
  std::sort(lateNs.begin(), lateNs.end());
  auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  // Indexes into the sorted list: of 1000 timers, place 500 is the median and place 990 the 99th
  // percentile. At least one timer is needed.
  figures.p50Us = us(lateNs[timers / 2]);
  figures.p99Us = us(lateNs[std::min(timers - 1, timers * 99 / 100)]);
  figures.maxUs = us(lateNs.back());
  return figures;
}

}  // namespace Quorin::ServiceBench
