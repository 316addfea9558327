/*
 * Adds the whole microseconds from an object's construction to its destruction to the caller's
 * counter, which must outlive the object.
 */
#include <core/TimerSimple.h>

#include "Wrapping.h"

namespace Quorin::Core {

namespace {
constexpr std::int64_t kNanosecondsPerMicrosecond = 1000;

std::int64_t Nanoseconds(std::chrono::steady_clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

TimerSimple::TimerSimple(std::int64_t& counter) noexcept
    : start_(std::chrono::steady_clock::now()), counter_(counter) {}

TimerSimple::~TimerSimple() {
  // Wraps on overflow, where a plain signed addition would be undefined.
  counter_ = Detail::WrapAdd(counter_, Elapsed());
}

std::int64_t TimerSimple::Elapsed() const noexcept {
  const std::int64_t nanoseconds =
      Detail::WrapSub(Nanoseconds(std::chrono::steady_clock::now()), Nanoseconds(start_));
  // Drops the remainder: 1999 ns gives 1, 999 ns gives 0.
  return nanoseconds / kNanosecondsPerMicrosecond;
}

}  // namespace Quorin::Core
