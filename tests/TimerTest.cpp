/*
 * Checks the timer interfaces and above all their Start adapters, which turn two plain callbacks
 * into the single completion passed to StartWithReason. RecordingTimer captures that completion,
 * so a test decides when the timer finishes and with which reason by calling Complete after
 * StartOn. Reason 0 runs the first callback, 1 the second, and other values run neither. The
 * TimerStart fixture is typed, so its cases run for duration and deadline timers alike.
 */
#include <time/Timer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "RecordingTimer.h"
#include "TypeProbes.h"

namespace {
using Quorin::TestSupport::BothReferences;
using Quorin::TestSupport::DeletingThroughRunsDerivedDestructor;
using Quorin::TestSupport::HasCopyAssignment;
using Quorin::TestSupport::HasMoveAssignment;
using Quorin::TestSupport::kHasSixNothrowMembers;
using Quorin::TestSupport::RecordingTimer;
using Quorin::Time::Duration;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Reason = ITimer::FinishReason;

// With a fixed underlying type, every int32 value can be cast to Reason with a defined result; the
// tests rely on this when they complete with values that name no enumerator.
static_assert(std::is_same_v<std::underlying_type_t<Reason>, std::int32_t>);
// Complete and kReasons use the bare numbers, so the enumerators must keep these values.
static_assert(static_cast<std::int32_t>(Reason::FirstOutcome) == 0 &&
              static_cast<std::int32_t>(Reason::SecondOutcome) == 1);
static_assert(!std::is_convertible_v<Reason, std::int32_t>, "a scoped enumeration");

static_assert(std::is_abstract_v<ITimer> && std::is_abstract_v<IDurationTimer> &&
              std::is_abstract_v<IDeadlineTimer>);
static_assert(std::has_virtual_destructor_v<ITimer> &&
              std::has_virtual_destructor_v<IDurationTimer> &&
              std::has_virtual_destructor_v<IDeadlineTimer>);

// Concrete without a destructor of their own, although ITimer's is pure.
struct MinimalDurationTimer : IDurationTimer {
  TimerId* StartWithReason(const Duration&, std::function<void(Reason)>) override {
    return nullptr;
  }
  bool Cancel(TimerId*) override { return false; }
  bool IsPending(const TimerId*) const override { return false; }
};
struct MinimalDeadlineTimer : IDeadlineTimer {
  TimerId* StartWithReason(const TimePoint&, std::function<void(Reason)>) override {
    return nullptr;
  }
  bool Cancel(TimerId*) override { return false; }
  bool IsPending(const TimerId*) const override { return false; }
};
static_assert(kHasSixNothrowMembers<MinimalDurationTimer> &&
              kHasSixNothrowMembers<MinimalDeadlineTimer>);

// ITimer: copy operations, no move operations, so moving copies.
static_assert(HasCopyAssignment<ITimer>::value && !HasMoveAssignment<ITimer>::value);
// Compiles only while ITimer has no move constructor: with one, initializing
// an ITimer from BothReferences<ITimer> would be ambiguous.
struct MovesITimerByCopy : MinimalDurationTimer {
  // ITimer is a virtual base, so the most derived class initializes it directly, even though it is
  // not a direct base here. The initializer would not compile if ITimer were an ordinary indirect
  // base.
  explicit MovesITimerByCopy(const BothReferences<ITimer>& source) : ITimer(source) {}
};
static_assert(HasMoveAssignment<IDurationTimer>::value && HasMoveAssignment<IDeadlineTimer>::value);

// One ITimer in a timer of both kinds.
struct BothKindsTimer : IDurationTimer, IDeadlineTimer {
  TimerId* StartWithReason(const Duration&, std::function<void(Reason)>) override {
    return nullptr;
  }
  TimerId* StartWithReason(const TimePoint&, std::function<void(Reason)>) override {
    return nullptr;
  }
  // One Cancel and one IsPending serve both interfaces, whereas StartWithReason needs an override
  // for each time type.
  bool Cancel(TimerId*) override { return false; }
  bool IsPending(const TimerId*) const override { return false; }
};
// With two ITimer subobjects this conversion would be ambiguous and the assertion would fail.
static_assert(std::is_convertible_v<BothKindsTimer*, ITimer*>, "ITimer is a virtual base");

TEST(ITimer, OneRootInTimerOfBothKinds) {
  BothKindsTimer timer;
  const ITimer* viaDuration = static_cast<IDurationTimer*>(&timer);
  const ITimer* viaDeadline = static_cast<IDeadlineTimer*>(&timer);
  // Each pointer reached ITimer by a different path, so equal addresses mean that both paths end
  // in the same subobject.
  EXPECT_EQ(viaDuration, viaDeadline);
}

TEST(ITimer, DeletionThroughEveryInterfaceRunsDerivedDestructor) {
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<ITimer, MinimalDurationTimer>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IDurationTimer, MinimalDurationTimer>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<ITimer, MinimalDeadlineTimer>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IDeadlineTimer, MinimalDeadlineTimer>()));
  // The two interfaces are separate subobjects of BothKindsTimer, so deletion is tried from each
  // of them.
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IDurationTimer, BothKindsTimer>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IDeadlineTimer, BothKindsTimer>()));
}

// The two Start adapters behave alike; every case runs on both.
struct DurationStart {
  using Interface = IDurationTimer;
  using TimeValue = Duration;
  // A negative duration, like the minimum time point below, must reach StartWithReason as it is;
  // the adapter does not screen time values.
  static TimeValue Sample() { return Duration(-5); }
};
struct DeadlineStart {
  using Interface = IDeadlineTimer;
  using TimeValue = TimePoint;
  static TimeValue Sample() { return TimePoint::min(); }
};

template <typename Kind>
class TimerStart : public ::testing::Test {
 protected:
  using Interface = typename Kind::Interface;
  using Timer = RecordingTimer<Interface, typename Kind::TimeValue>;

  // Callbacks are taken by value and moved on, so rvalue arguments are not copied on the way to
  // Start. FailingCallbackCopyLeavesStartBeforeStartWithReason depends on this to place the
  // failing copy inside Start.
  TimerId* StartOn(Timer& timer, std::function<void()> first, std::function<void()> second) {
    return static_cast<Interface&>(timer).Start(time_, std::move(first), std::move(second));
  }
  TimerId* StartOn(std::function<void()> first, std::function<void()> second) {
    return StartOn(timer_, std::move(first), std::move(second));
  }
  // Needs an earlier StartOn on timer_, which supplies the completion. The cast lets a test pass
  // numbers outside the enumeration.
  void Complete(std::int32_t reason) { timer_.completion(static_cast<Reason>(reason)); }

  // A member rather than a temporary, so that its address stays valid for comparison with the one
  // the timer recorded.
  const typename Kind::TimeValue time_ = Kind::Sample();
  Timer timer_;
  int first_ = 0;
  int second_ = 0;
  std::function<void()> countFirst_ = [this] { ++first_; };
  std::function<void()> countSecond_ = [this] { ++second_; };
};

struct StartKindName {
  template <typename Kind>
  static std::string GetName(int) {
    // Becomes part of the suite name, as in TimerStart/Duration, in place of a bare index.
    return std::is_same_v<Kind, DurationStart> ? "Duration" : "Deadline";
  }
};
using StartKinds = ::testing::Types<DurationStart, DeadlineStart>;
TYPED_TEST_SUITE(TimerStart, StartKinds, StartKindName);

// The two named outcomes come first, then neighbouring and extreme values that must not run a
// callback.
constexpr std::int32_t kReasons[] = {0, 1, 2, -1, INT32_MIN, INT32_MAX};

// The fixture is a dependent base class here, so its members are reachable only through this->.
TYPED_TEST(TimerStart, RoutesByReason) {
  for (const std::int32_t reason : kReasons) {
    SCOPED_TRACE(reason);
    // One fixture object serves the whole loop, so counts from the previous reason have to be
    // cleared.
    this->first_ = this->second_ = 0;
    this->StartOn(this->countFirst_, this->countSecond_);
    this->Complete(reason);
    EXPECT_EQ(this->first_, reason == 0 ? 1 : 0);
    EXPECT_EQ(this->second_, reason == 1 ? 1 : 0);
  }
}

TYPED_TEST(TimerStart, EmptyCallbacksNeverThrow) {
  const std::function<void()> empty;
  const std::pair<std::function<void()>, std::function<void()>> callbacks[] = {
      {empty, empty}, {this->countFirst_, empty}, {empty, this->countSecond_}};
  for (const auto& [first, second] : callbacks) {
    this->timer_.calls = 0;
    this->StartOn(first, second);
    EXPECT_EQ(this->timer_.calls, 1);
    for (const std::int32_t reason : kReasons) {
      SCOPED_TRACE(reason);
      EXPECT_NO_THROW(this->Complete(reason));
    }
  }
  // countFirst_ appears in one of the three pairs, and one of the six reasons selects it, hence a
  // single run; the same holds for countSecond_.
  EXPECT_EQ(this->first_, 1);
  EXPECT_EQ(this->second_, 1);
}

// The completion is not spent by its first use: the adapter does no counting, so firing only once
// is up to the timer that calls it.
TYPED_TEST(TimerStart, CompletingTwiceRunsCallbackTwice) {
  this->StartOn(this->countFirst_, this->countSecond_);
  this->Complete(0);
  this->Complete(0);
  EXPECT_EQ(this->first_, 2);
  EXPECT_EQ(this->second_, 0);
}

TYPED_TEST(TimerStart, CompletingInsideStartRunsCallbackBeforeStartReturns) {
  bool startReturned = false;
  bool ranBeforeReturn = false;
  // The hook runs inside StartWithReason, which imitates a timer that finishes before Start has
  // returned an id.
  this->timer_.duringStart = [](const auto& completion) { completion(Reason::SecondOutcome); };
  // ranBeforeReturn starts out false, so the test also fails if the callback does not run at all.
  this->StartOn(nullptr, [&] { ranBeforeReturn = !startReturned; });
  startReturned = true;
  EXPECT_TRUE(ranBeforeReturn);
}

TYPED_TEST(TimerStart, PassesCallersOwnTimeObject) {
  this->StartOn(nullptr, nullptr);
  // Comparing addresses rather than values shows that the time is passed on by reference, with no
  // copy in between.
  EXPECT_EQ(this->timer_.lastTime, &this->time_);
}

TYPED_TEST(TimerStart, ReturnsTimerIdUnchanged) {
  EXPECT_EQ(this->StartOn(nullptr, nullptr), nullptr);
  int handle = 0;
  // The address of a local int merely serves as a distinct non-null id; nothing reads through the
  // cast pointer.
  this->timer_.result = reinterpret_cast<TimerId*>(&handle);
  EXPECT_EQ(this->StartOn(nullptr, nullptr), reinterpret_cast<TimerId*>(&handle));
}

TYPED_TEST(TimerStart, CallsStartWithReasonOncePerStartOnSameObject) {
  for (int i = 1; i <= 3; ++i) {
    this->StartOn(nullptr, nullptr);
    EXPECT_EQ(this->timer_.calls, i);
  }
  // Shows that the adapter called StartWithReason on the timer itself and not on a copy of it.
  EXPECT_EQ(this->timer_.self, &this->timer_);
}

TYPED_TEST(TimerStart, CompletionOutlivesCallbacksAndTimer) {
  const auto token = std::make_shared<int>(0);
  std::function<void(Reason)> completion;
  {
    auto timer = std::make_unique<typename TestFixture::Timer>();
    std::function<void()> first = [token] { *token += 1; };
    std::function<void()> second = [token] { *token += 10; };
    this->StartOn(*timer, first, second);
    // Takes a copy, because the timer and its own completion are destroyed at the end of this
    // block, together with first and second.
    completion = timer->completion;
  }
  completion(Reason::SecondOutcome);
  completion(Reason::FirstOutcome);
  // The second callback adds 10 and the first adds 1, so 11 means that each ran exactly once.
  EXPECT_EQ(*token, 11);
  // One count is the test's own token, and the other two are the captures in the callbacks inside
  // the completion.
  EXPECT_EQ(token.use_count(), 3) << "the completion holds the only other copies";
  completion = nullptr;
  EXPECT_EQ(token.use_count(), 1);
}

struct Thrown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TYPED_TEST(TimerStart, ExceptionFromCallbackPassesThrough) {
  const std::exception_ptr thrown = std::make_exception_ptr(Thrown("from the callback"));
  // The empty second callback plays no part, since reason 0 selects the first.
  this->StartOn([&] { std::rethrow_exception(thrown); }, nullptr);
  try {
    this->Complete(0);
    FAIL() << "nothing thrown";
  } catch (const Thrown&) {
    EXPECT_EQ(std::current_exception(), thrown) << "the same exception object";
  }
}

TYPED_TEST(TimerStart, ExceptionFromStartWithReasonPassesThroughAndLeaksNothing) {
  const std::exception_ptr thrown = std::make_exception_ptr(Thrown("from StartWithReason"));
  const auto token = std::make_shared<int>(0);
  this->timer_.duringStart = [&](const auto&) { std::rethrow_exception(thrown); };
  try {
    // The callbacks are temporaries, so they are gone by the time the handler runs, and any count
    // above one would come from a copy kept elsewhere.
    this->StartOn([token] {}, [token] {});
    FAIL() << "nothing thrown";
  } catch (const Thrown& e) {
    EXPECT_EQ(std::current_exception(), thrown);
    EXPECT_STREQ(e.what(), "from StartWithReason");
  }
  // StartWithReason was entered exactly once: the adapter does not retry after a failure.
  EXPECT_EQ(this->timer_.calls, 1);
  EXPECT_EQ(token.use_count(), 1) << "every copy of the callbacks is gone";
}

// A callable whose copies fail once the budget is spent; moves never fail.
struct CopyFails {};
struct CopyBudgetCallback {
  std::shared_ptr<int> token;
  // Shared by all copies, so the budget limits the total number of copies and not those made from
  // one object.
  std::shared_ptr<int> copiesLeft;
  CopyBudgetCallback(std::shared_ptr<int> t, std::shared_ptr<int> budget)
      : token(std::move(t)), copiesLeft(std::move(budget)) {}
  CopyBudgetCallback(const CopyBudgetCallback& other)
      : token(other.token), copiesLeft(other.copiesLeft) {
    // The test is on the value before the decrement: a budget of 0 makes the first copy throw,
    // while 99 allows 99 copies. A throw here destroys the members already built, so the token
    // count drops back.
    if ((*copiesLeft)-- == 0) throw CopyFails();
  }
  // Moves leave the budget untouched, so wrapping the callable in a std::function and passing that
  // along by move costs nothing.
  CopyBudgetCallback(CopyBudgetCallback&&) noexcept = default;
  CopyBudgetCallback& operator=(const CopyBudgetCallback&) = delete;
  void operator()() const {}
};

TYPED_TEST(TimerStart, FailingCallbackCopyLeavesStartBeforeStartWithReason) {
  for (const bool firstFails : {true, false}) {
    SCOPED_TRACE(firstFails);
    const auto token = std::make_shared<int>(0);
    // Each pass gives one callback no copies and the other plenty, so both positions are tried as
    // the failing one.
    std::function<void()> first(
        CopyBudgetCallback(token, std::make_shared<int>(firstFails ? 0 : 99)));
    std::function<void()> second(
        CopyBudgetCallback(token, std::make_shared<int>(firstFails ? 99 : 0)));
    this->timer_.calls = 0;
    EXPECT_THROW(this->StartOn(std::move(first), std::move(second)), CopyFails);
    // Zero calls mean that the copy failed while the completion was being prepared, before the
    // timer could start anything.
    EXPECT_EQ(this->timer_.calls, 0);
    // Only the test's token remains, so the callback that did not fail has been released as well.
    EXPECT_EQ(token.use_count(), 1);
  }
}

}  // namespace
