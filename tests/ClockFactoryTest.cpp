/*
 * Runs one set of ownership checks on each kind of object the factory creates. Small creator types
 * pair a factory method with the interface it returns and the class expected behind it, and the
 * typed suite repeats its tests for each of them. Plain tests then cover what differs between
 * kinds: which standard clock is read, and when a chronometer starts.
 */
#include <time/ClockFactory.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include <time/Chronometer.h>
#include <time/SteadyClock.h>
#include <time/SystemClock.h>

#include "ClockReadings.h"
#include "TypeProbes.h"

namespace {
using Quorin::TestSupport::BothReferences;
using Quorin::TestSupport::DeletingThroughRunsDerivedDestructor;
using Quorin::TestSupport::ExpectReadsClock;
using Quorin::TestSupport::HasCopyAssignment;
using Quorin::TestSupport::HasMoveAssignment;
using Quorin::Time::Chronometer;
using Quorin::Time::ClockFactory;
using Quorin::Time::IChronometer;
using Quorin::Time::IClock;
using Quorin::Time::ISteadyClock;
using Quorin::Time::ISystemClock;
using Quorin::Time::SteadyClock;
using Quorin::Time::SystemClock;

static_assert(!std::is_abstract_v<ClockFactory> && std::has_virtual_destructor_v<ClockFactory>);
static_assert(std::is_nothrow_default_constructible_v<ClockFactory> &&
              std::is_nothrow_copy_constructible_v<ClockFactory> &&
              std::is_nothrow_copy_assignable_v<ClockFactory>);
// Copy operations, no move operations: moving copies.
static_assert(HasCopyAssignment<ClockFactory>::value && !HasMoveAssignment<ClockFactory>::value);
// The assignment probe above says nothing about constructors. An argument that converts to both
// kinds of reference fits a copy and a move constructor equally well, so declaring the latter
// would make this false.
static_assert(std::is_constructible_v<ClockFactory, const BothReferences<ClockFactory>&>,
              "unambiguous only while there is no move constructor");

// One creator of the factory, with the concrete class it must create.
struct SteadyCreator {
  using Interface = ISteadyClock;
  using Concrete = SteadyClock;
  static std::shared_ptr<ISteadyClock> Create(ClockFactory& f) { return f.CreateSteadyClock(); }
};
struct SystemCreator {
  using Interface = ISystemClock;
  using Concrete = SystemClock;
  static std::shared_ptr<ISystemClock> Create(ClockFactory& f) { return f.CreateSystemClock(); }
};
struct ChronometerCreator {
  using Interface = IChronometer;
  using Concrete = Chronometer;
  static std::shared_ptr<IChronometer> Create(ClockFactory& f) { return f.CreateChronometer(); }
};

template <typename Creator>
class ClockFactoryCreator : public ::testing::Test {
 protected:
  // The result holds a Concrete, and the pointer it stores is that object's
  // interface part.
  static void ExpectConcreteBehindInterface(const std::shared_ptr<typename Creator::Interface>& p) {
    // Each ASSERT ends the helper, so a null result or a wrong class is reported once and not
    // again by the checks below.
    ASSERT_NE(p, nullptr);
    const auto* concrete = dynamic_cast<const typename Creator::Concrete*>(p.get());
    ASSERT_NE(concrete, nullptr);
    EXPECT_EQ(static_cast<const typename Creator::Interface*>(concrete), p.get());
  }
};
struct CreatorName {
  // The name replaces the type's index in the test output. The last return serves whatever is not
  // matched above, so a new creator needs its own line or it shares the chronometer's name.
  template <typename Creator>
  static std::string GetName(int) {
    if (std::is_same_v<Creator, SteadyCreator>) return "CreateSteadyClock";
    if (std::is_same_v<Creator, SystemCreator>) return "CreateSystemClock";
    return "CreateChronometer";
  }
};
using Creators = ::testing::Types<SteadyCreator, SystemCreator, ChronometerCreator>;
TYPED_TEST_SUITE(ClockFactoryCreator, Creators, CreatorName);

TYPED_TEST(ClockFactoryCreator, FreshObjectPerCallAsOnlyOwner) {
  ClockFactory factory;
  auto first = TypeParam::Create(factory);
  const auto second = TypeParam::Create(factory);
  this->ExpectConcreteBehindInterface(first);
  this->ExpectConcreteBehindInterface(second);
  // Compares the stored pointers: a factory that handed out one cached object would fail here and
  // in the use counts.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
  // Dropping the first object must leave the second one intact and callable.
  first.reset();
  this->ExpectConcreteBehindInterface(second);
  second->Now();
}

TYPED_TEST(ClockFactoryCreator, AliveAfterFactoryIsGone) {
  auto factory = std::make_unique<ClockFactory>();
  const auto clock = TypeParam::Create(*factory);
  // The factory is destroyed before the clock is used, so a clock that relied on its factory would
  // be exposed here.
  factory.reset();
  this->ExpectConcreteBehindInterface(clock);
  EXPECT_EQ(clock.use_count(), 1);
  clock->Now();
}

TYPED_TEST(ClockFactoryCreator, ConvertsToSameIClock) {
  ClockFactory factory;
  const auto clock = TypeParam::Create(factory);
  const std::shared_ptr<IClock> root = clock;
  EXPECT_EQ(root.get(), static_cast<const IClock*>(clock.get()));
  // Both pointers share one control block, so the conversion adds an owner and makes no new
  // object.
  EXPECT_EQ(clock.use_count(), 2);
}

TYPED_TEST(ClockFactoryCreator, CopiedFactoryCreatesSameKind) {
  const ClockFactory original;
  ClockFactory copy(original);
  ClockFactory assigned;
  assigned = original;
  // Create takes a non-const factory, so the checks run on the two copies and not on the const
  // original.
  this->ExpectConcreteBehindInterface(TypeParam::Create(copy));
  this->ExpectConcreteBehindInterface(TypeParam::Create(assigned));
}

TEST(ClockFactory, ClocksReadAsTheConcreteClocks) {
  ClockFactory factory;
  // The returned temporary owns the clock until the full expression ends, so the reference stays
  // valid during the call.
  ExpectReadsClock<std::chrono::steady_clock>(*factory.CreateSteadyClock());
  ExpectReadsClock<std::chrono::system_clock>(*factory.CreateSystemClock());
}

TEST(ClockFactory, ChronometerStartsDuringCreation) {
  ClockFactory factory;
  const SteadyClock steady;
  const auto before = steady.Now();
  const auto chronometer = factory.CreateChronometer();
  const auto elapsed = chronometer->GetCurrentTimeStamp();
  const auto after = steady.Now();
  EXPECT_GE(elapsed.count(), 0);
  // The start mark and the time stamp are both read between before and after. With before 100,
  // mark 101, stamp taken at 104 and after 105, elapsed is 3 and the bound is 5.
  EXPECT_LE(elapsed, after - before);
}

TEST(ClockFactory, DeletionOfDerivedFactoryRunsDerivedDestructor) {
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<ClockFactory, ClockFactory>()));
}

}  // namespace
