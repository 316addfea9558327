// Chronometer.h: time elapsed since an object was created.
//
// IChronometer is a clock that also tells how much time has passed since it
// started; Chronometer is its implementation on the steady clock. Now answers
// exactly as SteadyClock::Now (the absolute steady reading);
// GetCurrentTimeStamp answers Now minus the start mark.
//
// Notes:
//   - The start mark is taken at construction by a direct, non-virtual call of
//     SteadyClock::Now, whatever a further-derived class overrides.
//   - Both operands are whole microseconds, so the result counts the steady
//     clock's microsecond boundaries crossed: 0.2 us across a boundary is 1,
//     0.9 us across none is 0.
//   - No clamping: a derived Now that returns a time before the start mark
//     gives a negative Duration. The subtraction wraps instead of overflowing.
#pragma once

#include <time/Clock.h>
#include <time/Export.h>
#include <time/SteadyClock.h>

namespace Quorin::Time {

// A clock that reports the time elapsed since its start. Holds no data.
class QUORIN_TIME_API IChronometer : public virtual IClock {
 public:
  IChronometer() noexcept;
  IChronometer(const IChronometer& other) noexcept;
  IChronometer(IChronometer&& other) noexcept;
  IChronometer& operator=(const IChronometer& other) noexcept;
  IChronometer& operator=(IChronometer&& other) noexcept;
  ~IChronometer() override;

  // Time elapsed since the start, in microseconds.
  virtual Duration GetCurrentTimeStamp() const = 0;
};

// Measures from construction and never stops. Copying (or moving, which
// copies) shares the start mark; assigning replaces it, so assigning a fresh
// Chronometer restarts the measurement. A moved-from object is unchanged.
//
// Thread safety: Now and GetCurrentTimeStamp only read and may be called from
// any number of threads at once; assignment must be serialized by the caller.
// Does not convert to SteadyClock or ISteadyClock outside the class.
class QUORIN_TIME_API Chronometer : public virtual IChronometer, protected SteadyClock {
 public:
  // Reads the steady clock once for the start mark.
  Chronometer() noexcept;
  Chronometer(const Chronometer& other) noexcept;
  Chronometer(Chronometer&& other) noexcept;
  Chronometer& operator=(const Chronometer& other) noexcept;
  Chronometer& operator=(Chronometer&& other) noexcept;
  ~Chronometer() override;

  // Now(), called virtually through IClock, minus the start mark. Never throws:
  // an override of Now in a derived class is noexcept like SteadyClock's.
  Duration GetCurrentTimeStamp() const noexcept override;

 private:
  TimePoint start_ = SteadyClock::Now();
};

}  // namespace Quorin::Time
