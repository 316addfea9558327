// PolledClocks.h: the queues of the clocks that the worker reads, and when
// it reads them.
//
// Private to the timer service. Why: only the standard steady clock can be
// waited for directly; any other clock (a manual clock, an ISteadyClock of
// the application's, the library's SystemClock) is read by the worker. Each
// such clock has a timer wheel keyed in microseconds on that clock. The
// worker reads every polled clock once per delivery round, without the lock,
// and then decides when to read again:
//   - the library's SystemClock, where a WallClockAlarm is supported: when
//     the alarm rings, armed at the earliest deadline (it also rings when
//     the wall clock is set), so no polling at all;
//   - any other clock: at least every poll interval while starts on it are
//     pending, and at the time its last reading says the earliest deadline
//     is due, if the clock kept pace with real time since the reading before.
//
// Threads: everything under the engine's mutex (the worker, a start on a
// polled clock, the intake of a cancel), the clocks' Now excepted; so no
// field here is atomic. The start sequences stored as madeBefore are read
// without the mutex, around each reading, by the round's acquire loads
// (DeliveryRound::ReadPolledClocks, StartSequence::Next).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <time/Clock.h>

#include "TimerCore.h"
#include "TimerSlab.h"
#include "TimerWheel.h"
#include "WallClockAlarm.h"

namespace Quorin::Time::Service::Detail {

using ClockWheel = TimerWheel<SlabWheelHooks>;

// Keys per level-0 slot of a polled clock's wheel: 2^10 microseconds.
constexpr unsigned kPolledSlotShift = 10;

struct PolledClock {
  PolledClock(std::shared_ptr<IClock> polled, const TimerSlab& slab, bool wallClock)
      : clock(std::move(polled)), wheel(SlabWheelHooks{&slab}, kPolledSlotShift), wall(wallClock) {}

  std::shared_ptr<IClock> clock;
  ClockWheel wheel;
  const bool wall;  // the library's SystemClock
  // This round's reading, if it succeeded, and the first start sequence not
  // known to be older than the reading.
  bool readOk = false;
  std::int64_t reading = 0;
  std::uint64_t madeBefore = 0;
  // The reading before, and when it was taken (steady nanoseconds).
  bool read = false;
  std::int64_t lastReading = 0;
  std::int64_t lastReadNs = 0;
};

class PolledClocks {
 public:
  using Snapshot = std::vector<std::pair<const void*, std::shared_ptr<IClock>>>;

  explicit PolledClocks(const TimerSlab& slab) : slab_(&slab) {}

  bool Empty() const noexcept { return clocks_.empty(); }

  // The queue of `core`'s clock, made on first use. May throw std::bad_alloc.
  PolledClock& For(const TimerCore& core);
  // The queue of `key`, or null.
  PolledClock* Find(const void* key) noexcept;

  // Worker, under the lock: the clocks to read this round.
  void Collect(Snapshot& out) const;
  // Worker, under the lock: stores the readings taken without it
  // (`succeeded[i]` false: the read threw) and, for each, the first start
  // sequence that may be younger than the reading.
  void Store(const Snapshot& read, const std::vector<std::int64_t>& readings,
             const std::vector<std::uint64_t>& madeBefore,
             const std::vector<char>& succeeded) noexcept;

  template <typename Visit>
  void ForEach(Visit visit) {
    for (auto& entry : clocks_) visit(*entry.second);
  }

  // Worker, under the lock, after the round's due starts are collected:
  // forgets queues left empty (their clocks move to `released`, to be let go
  // without the lock) and returns the steady time (nanoseconds) at which the
  // polled clocks must be read again, arming `alarm` for the SystemClock's.
  std::int64_t NextRead(std::int64_t nowNs, std::chrono::microseconds pollInterval,
                        WallClockAlarm& alarm, std::vector<std::shared_ptr<IClock>>& released);

 private:
  const TimerSlab* slab_;
  std::unordered_map<const void*, std::unique_ptr<PolledClock>> clocks_;
};

// The wheel of `owner`'s clock: `steady`, or its polled clock's (null once
// that queue is gone). Under the engine's mutex.
inline ClockWheel* WheelOf(const TimerCore& owner, ClockWheel& steady,
                           PolledClocks& polled) noexcept {
  if (owner.steady) return &steady;
  PolledClock* const queue = polled.Find(owner.queueKey);
  return queue == nullptr ? nullptr : &queue->wheel;
}

}  // namespace Quorin::Time::Service::Detail
