// DueStarts.h: the starts that one delivery round found due, across clocks,
// in the contract's order.
//
// Private to the timer service. Why: each clock's queue yields its due starts
// by key, but a round runs them by lateness across clocks (the one furthest
// past its due time first; starts equally far past in start order). Lateness
// is kept as whole microseconds and the nanoseconds beyond, so that a polled
// clock's lateness in microseconds never overflows when compared with the
// steady clock's in nanoseconds. An entry names its node by index,
// generation and start sequence: by the time it runs, the start may have been
// cancelled or taken by its timer's destructor, and the node reused.
//
// The worker takes due starts from each clock's queue a bounded batch at a
// time and merges them here: an entry may run once no queue with more due
// starts could still yield one that comes before it (RunnableBefore).
//
// Threads: the worker alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorin::Time::Service::Detail {

struct DueStart {
  std::uint64_t lateMicros;
  std::uint32_t lateNanos;
  std::uint32_t index;
  std::uint32_t generation;
  std::uint32_t source;  // which clock's queue it came from
  std::uint64_t sequence;
};

// A start due at `key` on a clock now reading `reading` (key <= reading),
// both in nanoseconds or both in microseconds.
inline DueStart MakeDueStart(std::int64_t key, std::int64_t reading, bool nanos,
                             std::uint32_t index, std::uint32_t generation, std::uint32_t source,
                             std::uint64_t sequence) noexcept {
  // The difference fits unsigned 64-bit: reading >= key.
  const std::uint64_t late = static_cast<std::uint64_t>(reading) - static_cast<std::uint64_t>(key);
  constexpr std::uint64_t kNanosPerMicro = 1000;
  return nanos ? DueStart{late / kNanosPerMicro,
                          static_cast<std::uint32_t>(late % kNanosPerMicro),
                          index,
                          generation,
                          source,
                          sequence}
               : DueStart{late, 0, index, generation, source, sequence};
}

// Whether `a` runs before `b`: later first, then in start order.
inline bool RunsBefore(const DueStart& a, const DueStart& b) noexcept {
  if (a.lateMicros != b.lateMicros) return a.lateMicros > b.lateMicros;
  if (a.lateNanos != b.lateNanos) return a.lateNanos > b.lateNanos;
  return a.sequence < b.sequence;
}

class DueStarts {
 public:
  void Add(const DueStart& start) { starts_.push_back(start); }

  // Orders the starts not yet run.
  void Sort() {
    starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
    if (!std::is_sorted(starts_.begin(), starts_.end(), RunsBefore)) {
      std::sort(starts_.begin(), starts_.end(), RunsBefore);
    }
  }

  bool Empty() const noexcept { return first_ == starts_.size(); }
  // The next start in order (after Sort); the list must not be empty.
  const DueStart& Front() const noexcept { return starts_[first_]; }
  void PopFront() noexcept {
    if (++first_ == starts_.size()) Clear();
  }
  void Clear() noexcept {
    starts_.clear();
    first_ = 0;
  }

 private:
  std::vector<DueStart> starts_;
  std::size_t first_ = 0;
};

}  // namespace Quorin::Time::Service::Detail
