// TimerSimple.h: adds the time spent in a scope to a caller's counter.
//
// Construct a TimerSimple at the start of a scope with a reference to a signed
// 64-bit counter of microseconds; when it is destroyed, the elapsed whole
// microseconds are added to the counter. One counter can collect many scopes.
//
// Notes:
//   - The standard steady clock is read directly, at nanosecond resolution;
//     only the difference is truncated (toward zero) to microseconds. A scope
//     from 0.9 us to 1.1 us on the clock's scale adds 0.
//   - The part below a microsecond is dropped for each object, never carried.
//   - The addition wraps in two's complement instead of overflowing.
//   - The counter is written exactly once, by the destructor, with a plain
//     (non-atomic) read-modify-write: a counter shared between threads must be
//     protected by the caller.
#pragma once

#include <chrono>
#include <cstdint>

#include <time/Export.h>

namespace Quorin::Core {

// Not copyable, movable or default-constructible. No allocation, no virtual
// call: construction is one clock reading; destruction one reading, one
// division and one addition.
class QUORIN_TIME_API TimerSimple {
 public:
  // Starts measuring. Neither reads nor changes `counter`, which is not owned
  // and must outlive this object.
  explicit TimerSimple(std::int64_t& counter) noexcept;
  TimerSimple(const TimerSimple&) = delete;
  TimerSimple& operator=(const TimerSimple&) = delete;
  // Adds Elapsed() to the counter.
  ~TimerSimple();

  // Whole microseconds since construction, truncated toward zero. Changes
  // nothing: neither restarts the measurement nor touches the counter.
  std::int64_t Elapsed() const noexcept;

 private:
  std::chrono::steady_clock::time_point start_;
  std::int64_t& counter_;
};

}  // namespace Quorin::Core
