// Loads.h: one round of the churn load and of the fire load on one subject,
// and the memory that a subject with N pending timers holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "Subject.h"

namespace Quorin::ServiceBench {

// Pairs are timed in batches of this many.
constexpr std::size_t kBatch = 1024;

struct ChurnFigures {
  double pairsPerSec = 0;
  double worstBatchUs = 0;    // the slowest batch of kBatch pairs, any thread
  double allocsPerStart = 0;  // allocations of all threads during the pairs / pairs
  double startSec = 0;        // how long the first starts of every timer took
  // Voluntary context switches of the whole process during the pairs, per
  // 1,000 pairs: each is a thread going to sleep (a worker woken and done, a
  // driving thread blocked on a lock). 0 where getrusage is absent.
  double switchesPerKPairs = 0;
  // From the last pair's end until the subject had run every cancellation
  // callback of the pairs (a worker catching up), and the pairs over the
  // time until then.
  double catchUpMs = 0;
  double sustainedPairsPerSec = 0;
};

// Makes the subject with `timers` timers due kTimeout out, started from
// `threads` threads (each its own slice), then runs `pairs` pairs split
// evenly over the threads: each cancels a timer of its slice picked at
// random and starts it again due kTimeout out.
ChurnFigures RunChurn(const System& system, int threads, std::size_t timers, std::size_t pairs);

struct MemoryFigures {
  // glibc's mallinfo2 (uordblks + hblkhd) with every timer pending minus
  // before the subject was made, over the timers: what the heap has handed
  // out, whole blocks, touched or not. 0 where glibc is absent.
  double heapBytesPerTimer = 0;
  // The same difference of the process's private resident memory: the pages
  // touched (ResidentBytes).
  double residentBytesPerTimer = 0;
  // Voluntary context switches per second of the whole process while every
  // timer is pending, none due within the second, and the application's
  // thread sleeps (its own sleep counts one): a worker or loop that wakes
  // with nothing to do shows here.
  double idleSwitchesPerSec = 0;
};

// Makes the subject as the churn load does, with one driving thread (the
// caller), starts every timer due kTimeout out and lets the subject settle.
// Meant for a process of its own: memory that earlier subjects left to the
// allocator or to a library would be reused and go uncounted.
MemoryFigures RunMemory(const System& system, std::size_t timers);

struct FireFigures {
  double p50Us = 0, p99Us = 0, maxUs = 0;  // completion minus deadline
  std::size_t early = 0;                   // completions before their deadline
  double startSec = 0;                     // how long the starts took
  bool overran = false;                    // starts went on past the first deadline
};

// Makes the subject, starts `timers` timers from `threads` threads with
// deadlines from `lead` after the round's beginning: all at that instant
// (burst) or spread uniformly over `window` after it. Waits until every
// timer has completed.
FireFigures RunFire(const System& system, int threads, std::size_t timers, bool burst,
                    std::chrono::nanoseconds lead, std::chrono::nanoseconds window);

}  // namespace Quorin::ServiceBench
