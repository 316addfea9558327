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
// Threads: the worker alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Quorin::Time::Service::Detail {

struct DueStart {
  std::uint64_t lateMicros;
  std::uint32_t lateNanos;
  std::uint32_t index;
  std::uint32_t generation;
  std::uint64_t sequence;
};

class DueStarts {
 public:
  // A start due at `key` on a clock now reading `reading` (key <= reading),
  // both in nanoseconds or both in microseconds.
  void Add(std::int64_t key, std::int64_t reading, bool nanos, std::uint32_t index,
           std::uint32_t generation, std::uint64_t sequence) {
    // The difference fits unsigned 64-bit: reading >= key.
    const std::uint64_t late =
        static_cast<std::uint64_t>(reading) - static_cast<std::uint64_t>(key);
    constexpr std::uint64_t kNanosPerMicro = 1000;
    starts_.push_back(nanos ? DueStart{late / kNanosPerMicro,
                                       static_cast<std::uint32_t>(late % kNanosPerMicro), index,
                                       generation, sequence}
                            : DueStart{late, 0, index, generation, sequence});
  }

  // Orders the starts: latest first, then in start order.
  void Sort() {
    const auto first = [](const DueStart& a, const DueStart& b) {
      if (a.lateMicros != b.lateMicros) return a.lateMicros > b.lateMicros;
      if (a.lateNanos != b.lateNanos) return a.lateNanos > b.lateNanos;
      return a.sequence < b.sequence;
    };
    if (!std::is_sorted(starts_.begin(), starts_.end(), first)) {
      std::sort(starts_.begin(), starts_.end(), first);
    }
  }

  bool Empty() const noexcept { return starts_.empty(); }
  void Clear() noexcept { starts_.clear(); }
  const std::vector<DueStart>& Starts() const noexcept { return starts_; }

 private:
  std::vector<DueStart> starts_;
};

}  // namespace Quorin::Time::Service::Detail
