// TimerIdSpace.h: ids for the starts of the test double's timers.
//
// Private to the testing library. It keeps one TimerIdSpace for the whole
// process (see TimerIds()), so no two of its factories hand out the same id
// while both are pending. Its ids are odd (the tag); the timer service's are
// even (src/service/SlabId.h), so an id of one library never names a start
// of the other. Ids are values cast to TimerId*, never dereferenced.
//
// Notes:
//   - Values are drawn from a 64-bit counter and mapped to the pointer width
//     as (counter << 1 | tag) modulo 2^(bits of std::uintptr_t). Null is never
//     handed out.
//   - Where std::uintptr_t holds 64 bits the counter never wraps in practice
//     (2^63 starts), so ids are never reused and Release is free.
//   - Where it is narrower (32-bit targets) the mapping wraps after 2^31
//     starts; the space then records the ids that are live and skips them,
//     so an id is never equal to another pending start's id of any factory of
//     the library. Release must then be called once per Acquire.
//   - SetNextForTesting moves the counter, so that tests can reach the wrap
//     on every target.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <time/Timer.h>

namespace Quorin::Detail {

class TimerIdSpace {
 public:
  // `tag` is 0 or 1: the lowest bit of every id of this space.
  explicit TimerIdSpace(std::uintptr_t tag) noexcept : tag_(tag & 1U) {}
  TimerIdSpace(const TimerIdSpace&) = delete;
  TimerIdSpace& operator=(const TimerIdSpace&) = delete;

  // Whether ids can wrap, so that Acquire and Release track the live ones.
  static constexpr bool kTracksLive =
      std::numeric_limits<std::uintptr_t>::digits < std::numeric_limits<std::uint64_t>::digits;

  // A fresh id value: never 0, never equal to a live id of this space.
  // Safe from any thread. May throw std::bad_alloc where kTracksLive.
  std::uintptr_t Acquire() {
    if constexpr (!kTracksLive) {
      for (;;) {
        const std::uintptr_t value = Map(counter_.fetch_add(1, std::memory_order_relaxed));
        if (value != 0) return value;
      }
    } else {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (;;) {
        const std::uintptr_t value = Map(counter_.fetch_add(1, std::memory_order_relaxed));
        if (value != 0 && live_.insert(value).second) return value;
      }
    }
  }

  // Ends the life of `value` (from Acquire) once its start has completed or
  // was cancelled. Safe from any thread; does nothing where ids never wrap.
  void Release(std::uintptr_t value) noexcept {
    if constexpr (kTracksLive) {
      const std::lock_guard<std::mutex> lock(mutex_);
      live_.erase(value);
    } else {
      (void)value;
    }
  }

  // The counter that the next Acquire maps. For tests only.
  void SetNextForTesting(std::uint64_t next) noexcept {
    counter_.store(next, std::memory_order_relaxed);
  }

  static Time::TimerId* ToId(std::uintptr_t value) noexcept {
    return reinterpret_cast<Time::TimerId*>(value);  // NOLINT(performance-no-int-to-ptr)
  }
  static std::uintptr_t ValueOf(const Time::TimerId* id) noexcept {
    return reinterpret_cast<std::uintptr_t>(id);
  }

 private:
  std::uintptr_t Map(std::uint64_t counter) const noexcept {
    return static_cast<std::uintptr_t>(counter << 1U) | tag_;
  }

  const std::uintptr_t tag_;
  std::atomic<std::uint64_t> counter_{1};
  std::mutex mutex_;                         // guards live_
  std::unordered_set<std::uintptr_t> live_;  // used where kTracksLive
};

}  // namespace Quorin::Detail
