// Fuzzes SystemClock's calendar conversions and the start adapter's routing.
//
// Input: up to 13 bytes, zero-padded: a signed 64-bit value (little end
// first), a signed 32-bit finish reason, and one byte whose two low bits say
// which of the two callbacks are empty.
//
// The conversions are checked against a reference computed exactly in 128-bit
// arithmetic (WideInt), written independently of the library's wrapping
// helpers:
//   ToTimeT(c)   = wrap64(c * 10) / 10'000'000, truncating toward zero
//   FromTimeT(s) = wrap64(s * 1'000'000)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <time/Clock.h>
#include <time/SystemClock.h>
#include <time/Timer.h>

#include "../support/CapturingTimer.h"
#include "../support/WrapReference.h"

namespace {
using Quorin::Time::Duration;
using Quorin::Time::ITimer;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;

using Quorin::TestSupport::ReduceToInt64;
using Quorin::TestSupport::WideInt;

[[noreturn]] void Fail(const char* what, std::int64_t input) {
  std::fprintf(stderr, "mismatch: %s for input %lld\n", what, static_cast<long long>(input));
  std::abort();
}

// Division of a signed 64-bit value truncates toward zero.
std::int64_t ReferenceToTimeT(std::int64_t microseconds) {
  return ReduceToInt64(WideInt(microseconds) * 10) / 10'000'000;
}

std::int64_t ReferenceFromTimeT(std::int64_t seconds) {
  return ReduceToInt64(WideInt(seconds) * 1'000'000);
}

void CheckConversions(std::int64_t value) {
  const SystemClock clock;
  const std::int64_t v = value;

  const std::int64_t seconds = clock.ToTimeT(TimePoint(Duration(value)));
  if (seconds != ReferenceToTimeT(v)) Fail("ToTimeT", value);

  const std::int64_t microseconds = clock.FromTimeT(value).time_since_epoch().count();
  if (microseconds != ReferenceFromTimeT(v)) Fail("FromTimeT", value);

  const std::int64_t secondsBack = clock.ToTimeT(clock.FromTimeT(value));
  if (secondsBack != ReferenceToTimeT(ReferenceFromTimeT(v))) Fail("ToTimeT(FromTimeT)", value);
  // Exact within the documented range.
  if (v >= -922'337'203'685 && v <= 922'337'203'685 && secondsBack != value) {
    Fail("ToTimeT(FromTimeT) not exact in range", value);
  }

  const std::int64_t microsecondsBack =
      clock.FromTimeT(clock.ToTimeT(TimePoint(Duration(value)))).time_since_epoch().count();
  if (microsecondsBack != ReferenceFromTimeT(ReferenceToTimeT(v))) {
    Fail("FromTimeT(ToTimeT)", value);
  }
  // Within the range where c * 10 does not wrap: c truncated to whole seconds.
  if (v >= -922'337'203'685'477'580 && v <= 922'337'203'685'477'580 &&
      microsecondsBack != v / 1'000'000 * 1'000'000) {
    Fail("FromTimeT(ToTimeT) not whole seconds toward zero", value);
  }
}

void CheckRouting(std::int32_t reason, unsigned emptyMask) {
  int first = 0;
  int second = 0;
  std::function<void()> onFirst = [&first] { ++first; };
  std::function<void()> onSecond = [&second] { ++second; };
  if ((emptyMask & 1U) != 0) onFirst = nullptr;
  if ((emptyMask & 2U) != 0) onSecond = nullptr;

  Quorin::TestSupport::CapturingTimer timer;
  timer.Start(TimePoint{}, onFirst, onSecond);
  if (!timer.Completion()) Fail("no completion callback", reason);
  timer.Completion()(static_cast<ITimer::FinishReason>(reason));

  const int expectedFirst = (reason == 0 && onFirst) ? 1 : 0;
  const int expectedSecond = (reason == 1 && onSecond) ? 1 : 0;
  if (first != expectedFirst || second != expectedSecond) Fail("routing", reason);
}

template <typename T>
T Read(const std::uint8_t* data, std::size_t size, std::size_t offset) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T) && offset + i < size; ++i) {
    bits |= static_cast<std::uint64_t>(data[offset + i]) << (8 * i);
  }
  // Unsigned to signed of the same width: modular since C++20, and on every
  // compiler this target is built with.
  return static_cast<T>(bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = static_cast<std::int64_t>(Read<std::uint64_t>(data, size, 0));
  const auto reason = static_cast<std::int32_t>(Read<std::uint32_t>(data, size, 8));
  const unsigned emptyMask = Read<std::uint8_t>(data, size, 12);
  CheckConversions(value);
  CheckRouting(reason, emptyMask);
  return 0;
}
