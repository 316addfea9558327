/*
 * Checks that a factory's two composed deadline timer creators take a clock from the matching
 * clock creator and hand it to CreateDeadlineTimer without holding on to it. Test factories
 * override the virtual creators, log the calls and let an inspect hook look at the clock while the
 * call is still running. Tests that loop over kRoads put the steady and the system path through
 * the same assertions by way of Drive. Hooks, replacement clocks and failures must be set before
 * Drive, because the factory reads them during the call. Static assertions settle abstractness,
 * inheritance and copy behaviour at compile time.
 */
#include <time/Factory.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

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
using Quorin::TestSupport::kHasSixNothrowMembers;
using Quorin::Time::ClockFactory;
using Quorin::Time::Factory;
using Quorin::Time::IClock;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ISteadyClock;
using Quorin::Time::ISystemClock;
using Quorin::Time::ITimer;
using Quorin::Time::SteadyClock;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerFactory;
using Quorin::Time::TimerId;

using Clock = std::shared_ptr<IClock>;

// A deadline timer that keeps the clock it was created with, or nothing.
struct ClockTimer : IDeadlineTimer {
  TimerId* StartWithReason(const TimePoint&, std::function<void(ITimer::FinishReason)>) override {
    return nullptr;
  }
  bool Cancel(TimerId*) override { return false; }
  bool IsPending(const TimerId*) const override { return false; }
  // Stays empty unless RecordingFactory::keepClock is set; then it is the reference that keeps the
  // clock alive after the creator returns.
  Clock clock;
};

// The smallest instantiable factory: no data, all special members implicit.
struct MinimalFactory : Factory {
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(const Clock&) override { return nullptr; }
};

static_assert(std::is_abstract_v<TimerFactory> && std::is_abstract_v<Factory>);
// MinimalFactory overrides just the two basic timer creators, so its being concrete shows that the
// clock creators and both composed creators are already implemented in its bases.
static_assert(!std::is_abstract_v<MinimalFactory> && kHasSixNothrowMembers<MinimalFactory>);
static_assert(std::has_virtual_destructor_v<TimerFactory> &&
              std::has_virtual_destructor_v<Factory>);
// is_base_of_v would also accept a private or ambiguous base; the pointer conversions in
// ComposesThroughBasePointers cover that for TimerFactory.
static_assert(std::is_base_of_v<ClockFactory, Factory> && std::is_base_of_v<TimerFactory, Factory>);
// TimerFactory: copy operations, no move operations, so moving copies.
static_assert(HasCopyAssignment<TimerFactory>::value && !HasMoveAssignment<TimerFactory>::value);
// Compiles only while TimerFactory has no move constructor: with one,
// initializing a TimerFactory from BothReferences<TimerFactory> would be
// ambiguous.
struct MovesTimerFactoryByCopy : TimerFactory {
  explicit MovesTimerFactoryByCopy(const BothReferences<TimerFactory>& source)
      : TimerFactory(source) {}
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(const Clock&) override { return nullptr; }
  std::shared_ptr<IDeadlineTimer> CreateSteadyDeadlineTimer() override { return nullptr; }
  std::shared_ptr<IDeadlineTimer> CreateSystemDeadlineTimer() override { return nullptr; }
};
// Factory keeps a move assignment although its TimerFactory base has none: a defaulted move falls
// back to the copy operation for that base.
static_assert(HasMoveAssignment<Factory>::value);

// An application factory with ClockFactory's own clock creators. Records its
// calls; `inspect` sees the clock that CreateDeadlineTimer receives.
class RecordingFactory : public Factory {
 public:
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(const Clock& clock) override {
    // Logged before anything can throw, so a failing call still shows up in the log.
    log.push_back("CreateDeadlineTimer");
    if (inspect) inspect(clock);
    // Comes after inspect, so a test can observe the clock on the throwing path too.
    if (failure) std::rethrow_exception(failure);
    auto timer = std::make_shared<ClockTimer>();
    // The copy raises the clock's use count for the rest of this call; it falls back to one when
    // the composed creator lets go of its own reference.
    if (keepClock) timer->clock = clock;
    created = timer;
    return timer;
  }

  std::vector<std::string> log;
  std::function<void(const Clock&)> inspect;
  // Null means no failure. Holding an exception_ptr rather than a flag lets a test check that the
  // very same exception object comes out.
  std::exception_ptr failure;
  bool keepClock = false;
  // Weak, so that the factory neither keeps the timer alive nor, through it, the clock.
  std::weak_ptr<ClockTimer> created;
};

// Overrides both clock creators: records the call, then throws, hands out a
// clock of the test's choice (empty included) or falls back to ClockFactory's.
class ClockOverridingFactory : public RecordingFactory {
 public:
  std::shared_ptr<ISteadyClock> CreateSteadyClock() override {
    log.push_back("CreateSteadyClock");
    if (clockFailure) std::rethrow_exception(clockFailure);
    // The qualified call bypasses virtual dispatch; an unqualified one would call this override
    // again without end. In replacement mode the factory keeps its own reference, so the clock
    // handed out then has more than one owner.
    return replaceClocks ? steady : ClockFactory::CreateSteadyClock();
  }
  std::shared_ptr<ISystemClock> CreateSystemClock() override {
    log.push_back("CreateSystemClock");
    if (clockFailure) std::rethrow_exception(clockFailure);
    return replaceClocks ? system : ClockFactory::CreateSystemClock();
  }

  std::exception_ptr clockFailure;
  // A separate flag is needed because an empty pointer is itself a replacement under test and so
  // cannot also mean "use the default clock".
  bool replaceClocks = false;
  std::shared_ptr<ISteadyClock> steady;
  std::shared_ptr<ISystemClock> system;
};

// The two composed creators and what they must hand to CreateDeadlineTimer.
struct Road {
  const char* name;
  std::shared_ptr<IDeadlineTimer> (Factory::*create)();
  // Must match the string that ClockOverridingFactory logs, since the call order tests compare
  // against it.
  const char* clockCreator;
  bool steady;
};
const Road kRoads[] = {
    {"steady", &Factory::CreateSteadyDeadlineTimer, "CreateSteadyClock", true},
    {"system", &Factory::CreateSystemDeadlineTimer, "CreateSystemClock", false},
};

std::shared_ptr<IDeadlineTimer> Drive(Factory& factory, const Road& road) {
  // Calling through a pointer to a virtual member still dispatches on the object's dynamic type,
  // so overrides in the test factories take effect.
  return (factory.*road.create)();
}

// A type of its own, so that the catch clause in ExpectRethrows does not take in an unrelated
// runtime_error; such an exception would escape and fail the test.
struct Thrown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `call`, which must throw exactly `expected`.
void ExpectRethrows(const std::function<void()>& call, const std::exception_ptr& expected) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown";
  } catch (const Thrown&) {
    // Two exception_ptr values compare equal only when they refer to the same exception object, so
    // a new exception with equal type and text would not pass.
    EXPECT_EQ(std::current_exception(), expected) << "the same exception object";
  }
}

TEST(Factory, ClockReachesCreateDeadlineTimerAsOnlyOwner) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    RecordingFactory factory;
    // Counts hook runs: without it, the assertions inside the lambda could be skipped unnoticed if
    // CreateDeadlineTimer were not called.
    int inspected = 0;
    factory.inspect = [&](const Clock& clock) {
      ++inspected;
      // A failed ASSERT returns from the lambda only, which is enough to keep the dereferences
      // below from touching a null clock.
      ASSERT_NE(clock, nullptr);
      // One owner while the call is running means that neither the factory nor the clock creator
      // has kept a reference.
      EXPECT_EQ(clock.use_count(), 1);
      if (road.steady) {
        EXPECT_NE(dynamic_cast<const SteadyClock*>(clock.get()), nullptr);
        ExpectReadsClock<std::chrono::steady_clock>(*clock);
      } else {
        EXPECT_NE(dynamic_cast<const SystemClock*>(clock.get()), nullptr);
        ExpectReadsClock<std::chrono::system_clock>(*clock);
      }
    };
    const auto timer = Drive(factory, road);
    EXPECT_EQ(inspected, 1);
    // The local timer keeps the object alive, so lock() succeeds and the comparison is between two
    // live pointers.
    EXPECT_EQ(timer, factory.created.lock()) << "returned unchanged";
  }
}

TEST(Factory, UnkeptClockIsDestroyedBeforeCreatorReturns) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    RecordingFactory factory;
    // Watches the clock without owning it; a shared_ptr here would itself prevent the destruction
    // being tested.
    std::weak_ptr<IClock> seen;
    bool sawClock = false;
    factory.inspect = [&](const Clock& clock) {
      seen = clock;
      sawClock = clock != nullptr;
    };
    const auto timer = Drive(factory, road);
    // An empty clock would leave seen expired as well, so the next check proves something only if
    // a real clock went by.
    EXPECT_TRUE(sawClock);
    // The timer is still in scope, so the clock's end cannot be put down to the timer's
    // destruction.
    EXPECT_TRUE(seen.expired());
  }
}

TEST(Factory, KeptClockIsOwnedByTimerAlone) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    RecordingFactory factory;
    factory.keepClock = true;
    const auto timer = Drive(factory, road);
    const auto created = factory.created.lock();
    ASSERT_NE(created, nullptr);
    ASSERT_NE(created->clock, nullptr);
    // The count is the clock's, not the timer's, so holding the timer in both timer and created
    // does not affect it.
    EXPECT_EQ(created->clock.use_count(), 1);
  }
}

TEST(Factory, OverriddenClockCreatorsReachTimer) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    ClockOverridingFactory factory;
    factory.replaceClocks = true;
    factory.steady = std::make_shared<SteadyClock>();
    factory.system = std::make_shared<SystemClock>();
    // The casts give both branches one type and apply the base conversion, so the address can be
    // compared with what the hook gets from a shared_ptr<IClock>.
    const IClock* expected = road.steady ? static_cast<const IClock*>(factory.steady.get())
                                         : static_cast<const IClock*>(factory.system.get());
    const IClock* received = nullptr;
    factory.inspect = [&](const Clock& clock) { received = clock.get(); };
    Drive(factory, road);
    EXPECT_EQ(received, expected);

    // replaceClocks stays set, so the second drive hands out empty pointers instead of falling
    // back to real clocks, and the composed creator must pass them on.
    factory.steady = nullptr;
    factory.system = nullptr;
    bool receivedEmpty = false;
    factory.inspect = [&](const Clock& clock) { receivedEmpty = clock == nullptr; };
    Drive(factory, road);
    EXPECT_TRUE(receivedEmpty);
  }
}

TEST(Factory, CallsClockCreatorThenCreateDeadlineTimerOnceEach) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    ClockOverridingFactory factory;
    Drive(factory, road);
    // Comparing the whole vector checks order, number and the absence of calls to the other clock
    // creator at once.
    EXPECT_EQ(factory.log, (std::vector<std::string>{road.clockCreator, "CreateDeadlineTimer"}));
  }
}

TEST(Factory, ThrowingCreateDeadlineTimerReleasesClock) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    RecordingFactory factory;
    factory.failure = std::make_exception_ptr(Thrown("no timer"));
    std::weak_ptr<IClock> seen;
    bool sawClock = false;
    factory.inspect = [&](const Clock& clock) {
      seen = clock;
      sawClock = clock != nullptr;
    };
    ExpectRethrows([&] { Drive(factory, road); }, factory.failure);
    EXPECT_TRUE(sawClock);
    // By now the exception has left the composed creator, so stack unwinding has to have released
    // its clock.
    EXPECT_TRUE(seen.expired());
  }
}

TEST(Factory, ThrowingClockCreatorSkipsCreateDeadlineTimer) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    ClockOverridingFactory factory;
    factory.clockFailure = std::make_exception_ptr(Thrown("no clock"));
    ExpectRethrows([&] { Drive(factory, road); }, factory.clockFailure);
    // The single entry shows that the failure left before CreateDeadlineTimer was reached.
    EXPECT_EQ(factory.log, std::vector<std::string>{road.clockCreator});
  }
}

TEST(Factory, ComposesThroughBasePointers) {
  RecordingFactory factory;
  Factory* asFactory = &factory;
  TimerFactory* asTimerFactory = &factory;
  EXPECT_NE(asFactory->CreateSteadyDeadlineTimer(), nullptr);
  EXPECT_NE(asTimerFactory->CreateSystemDeadlineTimer(), nullptr);
  // RecordingFactory does not log clock creation, so each composed call leaves one entry whichever
  // base it was made through.
  EXPECT_EQ(factory.log, (std::vector<std::string>{"CreateDeadlineTimer", "CreateDeadlineTimer"}));
}

TEST(Factory, DerivedOverrideReplacesComposition) {
  struct ReplacingFactory : ClockOverridingFactory {
    std::shared_ptr<IDeadlineTimer> CreateSteadyDeadlineTimer() override {
      // The inherited composition would log a clock creator and CreateDeadlineTimer instead, so
      // the final log comparison also shows that none of it ran.
      log.push_back("own steady");
      return own;
    }
    std::shared_ptr<IDeadlineTimer> CreateSystemDeadlineTimer() override {
      log.push_back("own system");
      return own;
    }
    std::shared_ptr<IDeadlineTimer> own = std::make_shared<ClockTimer>();
  } factory;
  Factory& asFactory = factory;
  TimerFactory& asTimerFactory = factory;
  EXPECT_EQ(asFactory.CreateSteadyDeadlineTimer(), factory.own);
  EXPECT_EQ(asTimerFactory.CreateSystemDeadlineTimer(), factory.own);
  EXPECT_EQ(factory.log, (std::vector<std::string>{"own steady", "own system"}));
}

TEST(Factory, DeletionThroughEveryBaseRunsDerivedDestructor) {
  // The extra parentheses keep the macro from splitting its argument at the comma in the template
  // argument list.
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<ClockFactory, RecordingFactory>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<TimerFactory, RecordingFactory>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<Factory, RecordingFactory>()));
}

}  // namespace
