/*
 * Checks Chronometer in two ways. Against the real clock, steady readings taken just before and
 * after a call bound what it may return. With SetChronometer the test picks the value of Now, and
 * because the time stamp is Now minus the start mark, the mark can be read back exactly and
 * compared across copies, moves and extreme values. Compile-time checks fix which base classes
 * outside code can convert to.
 */
#include <time/Chronometer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ClockReadings.h"
#include "TypeProbes.h"
#include "WrapReference.h"

namespace {
using Quorin::TestSupport::DeletingThroughRunsDerivedDestructor;
using Quorin::TestSupport::ExpectReadsClock;
using Quorin::TestSupport::HasMoveAssignment;
using Quorin::TestSupport::kHasSixNothrowMembers;
using Quorin::TestSupport::ReduceToInt64;
using Quorin::TestSupport::WideInt;
using Quorin::Time::Chronometer;
using Quorin::Time::Duration;
using Quorin::Time::IChronometer;
using Quorin::Time::IClock;
using Quorin::Time::ISteadyClock;
using Quorin::Time::SteadyClock;
using Quorin::Time::TimePoint;

// Overrides just enough to be concrete, so the member probe can be applied to a class that derives
// straight from the abstract interface.
struct MinimalChronometer : IChronometer {
  TimePoint Now() const override { return {}; }
  Duration GetCurrentTimeStamp() const override { return {}; }
};
static_assert(std::is_abstract_v<IChronometer> && std::has_virtual_destructor_v<IChronometer>);
static_assert(HasMoveAssignment<IChronometer>::value && kHasSixNothrowMembers<MinimalChronometer>);

static_assert(!std::is_abstract_v<Chronometer> && kHasSixNothrowMembers<Chronometer>);
static_assert(std::is_convertible_v<Chronometer*, IChronometer*> &&
              std::is_convertible_v<Chronometer*, IClock*>);
// SteadyClock is a base that a derived class can reach, as ViaSteadyClock shows, but outside code
// must not convert to it. IClock stays reachable through IChronometer.
static_assert(!std::is_convertible_v<Chronometer*, SteadyClock*> &&
              !std::is_convertible_v<Chronometer*, ISteadyClock*>);
static_assert(
    std::is_same_v<decltype(std::declval<const Chronometer&>().GetCurrentTimeStamp()), Duration>);

// A chronometer whose Now the test sets. Its start mark is still taken from
// the steady clock.
class SetChronometer : public Chronometer {
 public:
  TimePoint Now() const noexcept override { return now_; }

  // GetCurrentTimeStamp calls the overridden Now, so it sees this value. With a start mark of 500,
  // ElapsedAt(0) gives -500 and StartMark returns 500. The value stays set until the next call.
  Duration ElapsedAt(std::int64_t now) {
    now_ = TimePoint(Duration(now));
    return GetCurrentTimeStamp();
  }
  // Recovered exactly: Now minus the start mark, with Now at zero.
  std::int64_t StartMark() { return -ElapsedAt(0).count(); }
  const IClock* ViaSteadyClock() const { return static_cast<const SteadyClock*>(this); }

 private:
  TimePoint now_{};
};

std::int64_t SteadyNow() {
  return SteadyClock().Now().time_since_epoch().count();
}

// Spins until the microsecond count changes. Without it, two chronometers built in a row could get
// the same start mark.
void WaitForNextMicrosecond() {
  const std::int64_t start = SteadyNow();
  while (SteadyNow() == start) {
  }
}

TEST(Chronometer, StartMarkTakenFromSteadyClockAtConstruction) {
  const std::int64_t before = SteadyNow();
  SetChronometer chronometer;
  const std::int64_t after = SteadyNow();
  const std::int64_t mark = chronometer.StartMark();
  EXPECT_LE(before, mark);
  EXPECT_LE(mark, after);
}

TEST(Chronometer, MeasuresFromConstruction) {
  const std::int64_t beforeStart = SteadyNow();
  const Chronometer chronometer;
  const std::int64_t afterStart = SteadyNow();
  Duration last{0};
  for (int i = 0; i < 100; ++i) {
    const std::int64_t beforeRead = SteadyNow();
    const Duration elapsed = chronometer.GetCurrentTimeStamp();
    const std::int64_t afterRead = SteadyNow();
    // The start lies between beforeStart and afterStart, the reading between beforeRead and
    // afterRead. With 100, 102, 150 and 153 the elapsed time must be from 150 - 102 = 48 to 153 -
    // 100 = 53.
    EXPECT_GE(elapsed.count(), beforeRead - afterStart);
    EXPECT_LE(elapsed.count(), afterRead - beforeStart);
    EXPECT_GE(elapsed, last);
    last = elapsed;
  }
}

TEST(Chronometer, NowIsOnSteadyClockScale) {
  const Chronometer chronometer;
  ExpectReadsClock<std::chrono::steady_clock>(static_cast<const IClock&>(chronometer));
  ExpectReadsClock<std::chrono::steady_clock>(static_cast<const IChronometer&>(chronometer));
}

TEST(Chronometer, CopiesAndMovesShareStartMark) {
  SetChronometer a;
  WaitForNextMicrosecond();
  SetChronometer b;
  const std::int64_t markA = a.StartMark();
  const std::int64_t markB = b.StartMark();
  // Equal marks would let the assignment checks below pass even if nothing was assigned.
  ASSERT_NE(markA, markB);

  SetChronometer copy(a);
  EXPECT_EQ(copy.StartMark(), markA);
  SetChronometer moved(std::move(copy));
  EXPECT_EQ(moved.StartMark(), markA);
  EXPECT_EQ(copy.StartMark(), markA) << "a moved-from chronometer is unchanged";

  a = b;
  EXPECT_EQ(a.StartMark(), markB);
  moved = std::move(b);
  EXPECT_EQ(moved.StartMark(), markB);
  EXPECT_EQ(b.StartMark(), markB);
}

TEST(Chronometer, DerivedNowChangesTimeStampNotStartMark) {
  SetChronometer chronometer;
  const std::int64_t mark = chronometer.StartMark();
  EXPECT_EQ(chronometer.ElapsedAt(mark + 1'234).count(), 1'234);
  EXPECT_EQ(chronometer.ElapsedAt(mark).count(), 0);
  EXPECT_EQ(chronometer.ElapsedAt(mark - 5).count(), -5) << "no clamping at zero";
  EXPECT_EQ(chronometer.StartMark(), mark);
}

TEST(Chronometer, ExtremeNowWraps) {
  SetChronometer chronometer;
  const std::int64_t mark = chronometer.StartMark();
  for (const std::int64_t now : {INT64_MIN, INT64_MAX}) {
    SCOPED_TRACE(now);
    // The expected value is worked out in a wider type, since the plain 64-bit subtraction could
    // overflow. With a mark of 10, INT64_MIN - 10 wraps to INT64_MAX - 9.
    EXPECT_EQ(chronometer.ElapsedAt(now).count(), ReduceToInt64(WideInt(now) - mark));
  }
}

TEST(Chronometer, OneIClockAlongBothPaths) {
  const SetChronometer chronometer;
  const IClock* viaInterface = static_cast<const IChronometer*>(&chronometer);
  EXPECT_EQ(chronometer.ViaSteadyClock(), viaInterface);
}

TEST(Chronometer, DeletionThroughInterfacesFreesWholeObject) {
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IChronometer, Chronometer>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IClock, Chronometer>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IChronometer, MinimalChronometer>()));
}

}  // namespace
