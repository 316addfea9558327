#include "PolledClocks.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace Quorin::Time::Service::Detail {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNanosPerMicro = 1000;

// The first key that the queue may have due: an exact deadline, or the start
// of the wheel's earliest slot (H while a slot is partly moved down).
std::int64_t Earliest(const ClockWheel& wheel) noexcept {
  return std::min(wheel.NextDue(), wheel.NextAdvance());
}

}  // namespace

PolledClock& PolledClocks::For(const TimerCore& core) {
  auto& slot = clocks_[core.queueKey];
  if (!slot) {
    slot =
        std::make_unique<PolledClock>(core.clock, *slab_, core.queueKey == SystemClockQueueKey());
  }
  return *slot;
}

PolledClock* PolledClocks::Find(const void* key) noexcept {
  const auto found = clocks_.find(key);
  return found == clocks_.end() ? nullptr : found->second.get();
}

void PolledClocks::Collect(Snapshot& out) const {
  out.clear();
  for (const auto& entry : clocks_) out.emplace_back(entry.first, entry.second->clock);
}

void PolledClocks::Store(const Snapshot& read, const std::vector<std::int64_t>& readings,
                         const std::vector<std::uint64_t>& madeBefore,
                         const std::vector<char>& succeeded) noexcept {
  for (std::size_t i = 0; i < read.size(); ++i) {
    PolledClock* const queue = Find(read[i].first);
    if (queue == nullptr) continue;
    queue->readOk = succeeded[i] != 0;
    queue->reading = readings[i];
    queue->madeBefore = madeBefore[i];
  }
}

std::int64_t PolledClocks::NextRead(std::int64_t nowNs, std::chrono::microseconds pollInterval,
                                    WallClockAlarm& alarm,
                                    std::vector<std::shared_ptr<IClock>>& released) {
  const std::int64_t nextPoll =
      nowNs + std::chrono::duration_cast<std::chrono::nanoseconds>(pollInterval).count();
  std::int64_t next = kNever;
  for (auto it = clocks_.begin(); it != clocks_.end();) {
    PolledClock& queue = *it->second;
    if (queue.wheel.Empty()) {
      if (queue.wall) alarm.Disarm();
      released.push_back(std::move(queue.clock));
      it = clocks_.erase(it);
      continue;
    }
    ++it;
    if (!queue.readOk) {
      next = std::min(next, nextPoll);
      continue;
    }
    const std::int64_t reading = queue.reading;
    queue.readOk = false;
    const std::int64_t earliest = Earliest(queue.wheel);
    if (queue.wall && alarm.Arm(earliest)) continue;  // rings when due or when set
    // A clock that kept pace with real time since its last reading is
    // expected to reach the earliest deadline `ahead` from now: wake then, or
    // at the next poll if that is sooner. A clock that did not (a manual
    // clock, one set back) is only polled. Differences are taken unsigned:
    // they may exceed the signed range.
    const auto elapsedUs =
        (static_cast<std::uint64_t>(nowNs) - static_cast<std::uint64_t>(queue.lastReadNs)) /
        static_cast<std::uint64_t>(kNanosPerMicro);
    const bool keptPace = !queue.read || (reading >= queue.lastReading &&
                                          static_cast<std::uint64_t>(reading) -
                                                  static_cast<std::uint64_t>(queue.lastReading) >=
                                              elapsedUs / 2);
    queue.read = true;
    queue.lastReading = reading;
    queue.lastReadNs = nowNs;
    if (earliest <= reading) {
      next = std::min(next, nowNs);  // work left over from a bounded step
      continue;
    }
    const std::uint64_t ahead =
        static_cast<std::uint64_t>(earliest) - static_cast<std::uint64_t>(reading);
    const auto poll = static_cast<std::uint64_t>(pollInterval.count());
    next = std::min(next, keptPace && ahead < poll
                              ? nowNs + static_cast<std::int64_t>(ahead) * kNanosPerMicro
                              : nextPoll);
  }
  return next;
}

}  // namespace Quorin::Time::Service::Detail
