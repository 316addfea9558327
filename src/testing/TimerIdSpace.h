// TimerIdSpace.h: ids for the starts of the test double's timers.
//
// Private to the testing library. It keeps one TimerIdSpace for the whole
// process (see TimerIds()), so no two of its factories hand out the same id
// while both are pending. Its ids are odd (the tag); the timer service's are
// even (src/service/SlabId.h, NarrowIds.h), so an id of one library never
// names a start of the other. Ids are values cast to TimerId*, never
// dereferenced. Threads: every member is safe from any thread.
//
// Notes:
//   - Values are drawn from a 64-bit counter and mapped to the pointer width
//     as (counter << 1 | tag) modulo 2^(bits of std::uintptr_t). Null is never
//     handed out.
//   - The bound: a value is drawn again only after the counter has come
//     round, 2^31 draws later where std::uintptr_t holds 32 bits, 2^63 where
//     it holds 64. Until then a kept id names no later start.
//   - Where it holds 32 bits the space records the ids that are live and
//     skips them when the counter comes round, so an id is never equal to
//     another pending start's id of any factory of the library. Release must
//     then be called once per Acquire.
//   - Where it holds 64 bits the counter never comes round in practice (2^63
//     draws: three centuries at a billion a second), so ids are never reused
//     and Acquire and Release take no lock. Only a test that moves the
//     counter reaches the wrap: SetNextForTesting therefore turns on the
//     recording of live ids (from then on, for the process), so that the
//     wrap behaves as where ids hold 32 bits.
//   - Exhaustion: while it records live ids, at most Limit() are live at
//     once, every value of the space by default (memory runs out long
//     before). Acquire beyond it throws std::length_error and takes nothing:
//     ManualTimerFactory's StartWithReason then throws it, starting nothing.
//     SetLimitForTesting lowers the limit (and turns on the recording).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include <time/Timer.h>

namespace Quorin::Detail {

class TimerIdSpace {
 public:
  // `tag` is 0 or 1: the lowest bit of every id of this space.
  explicit TimerIdSpace(std::uintptr_t tag) noexcept : tag_(tag & 1U) {}
  TimerIdSpace(const TimerIdSpace&) = delete;
  TimerIdSpace& operator=(const TimerIdSpace&) = delete;

  // Whether ids wrap within reach, so that Acquire and Release always
  // record the live ones.
  static constexpr bool kTracksLive =
      std::numeric_limits<std::uintptr_t>::digits < std::numeric_limits<std::uint64_t>::digits;
  // Distinct values of the space (those of one tag), at most SIZE_MAX.
  static constexpr std::size_t kValues =
      kTracksLive ? std::size_t{1} << (std::numeric_limits<std::uintptr_t>::digits - 1)
                  : std::numeric_limits<std::size_t>::max();

  // A fresh id value: never 0, never equal to a live id of this space.
  // Safe from any thread. Where live ids are recorded, throws
  // std::length_error when Limit() are live, and may throw std::bad_alloc.
  std::uintptr_t Acquire() {
    if (!Tracking()) {
      for (;;) {
        const std::uintptr_t value = Map(counter_.fetch_add(1, std::memory_order_relaxed));
        if (value != 0) return value;
      }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // Below the limit, some value is free: the loop ends within one lap.
    if (live_.size() >= limit_) {
      throw std::length_error("ManualTimerFactory: too many pending starts");
    }
    for (;;) {
      const std::uintptr_t value = Map(counter_.fetch_add(1, std::memory_order_relaxed));
      if (value != 0 && live_.insert(value).second) return value;
    }
  }

  // Ends the life of `value` (from Acquire) once its start has completed or
  // was cancelled. Safe from any thread; does nothing while live ids are not
  // recorded.
  void Release(std::uintptr_t value) noexcept {
    if (!Tracking()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(value);
  }

  // The counter that the next Acquire maps; turns on the recording of live
  // ids. For tests only.
  void SetNextForTesting(std::uint64_t next) noexcept {
    tracking_.store(true, std::memory_order_relaxed);
    counter_.store(next, std::memory_order_relaxed);
  }

  // Ids live at once, at most; 0 restores every value of the space. Turns on
  // the recording of live ids. For tests only.
  void SetLimitForTesting(std::size_t limit) noexcept {
    tracking_.store(true, std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit == 0 || limit > kValues - 1 ? kValues - 1 : limit;
  }
  std::size_t Limit() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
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
  bool Tracking() const noexcept {
    // Relaxed: set by a test before the starts that it concerns, on the same
    // thread or ordered by the test's own synchronization.
    return kTracksLive || tracking_.load(std::memory_order_relaxed);
  }

  const std::uintptr_t tag_;
  std::atomic<std::uint64_t> counter_{1};
  std::atomic<bool> tracking_{false};
  mutable std::mutex mutex_;                 // guards live_ and limit_
  std::unordered_set<std::uintptr_t> live_;  // while Tracking()
  // Leaves one value free of tag 0's 2^n (0 is never handed out).
  std::size_t limit_ = kValues - 1;
};

}  // namespace Quorin::Detail
