// Teardown of ManualTimerFactory's timers and of the factory: what completes,
// in which order, on which thread, and the wait for callbacks elsewhere.
#include <time/testing/ManualTimerFactory.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CompletionLog.h"

namespace {

using namespace std::chrono_literals;
using Quorin::Time::IDurationTimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Testing::ManualTimerFactory;
using Quorin::Time::Testing::Tests::Entries;
using Quorin::Time::Testing::Tests::Log;

// Waits, within a generous bound, until `flag` is set.
bool WaitFor(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ManualTimerFactoryTeardown, TimerCompletesQueuedThenPendingOnTheDestroyingThread) {
  ManualTimerFactory factory;
  Log log;
  auto timer = factory.CreateDurationTimer();
  const auto other = factory.CreateDurationTimer();
  log.Start(*timer, 3ms, "a");
  log.Start(*timer, 1ms, "b");
  TimerId* c = log.Start(*timer, 2ms, "c");
  TimerId* d = log.Start(*timer, 1ms, "d");
  log.Start(*other, 1ms, "other");
  EXPECT_TRUE(timer->Cancel(d));
  EXPECT_TRUE(factory.Cancel(c));
  const auto self = std::this_thread::get_id();
  bool onThisThread = true;
  timer->Start(5ms, {}, [&] { onThisThread = std::this_thread::get_id() == self; });
  timer.reset();
  EXPECT_TRUE(onThisThread);
  EXPECT_EQ(log.entries, (Entries{"d:cancelled", "c:cancelled", "a:cancelled", "b:cancelled"}));
  EXPECT_EQ(factory.PendingCount(), 1u);
  EXPECT_EQ(factory.Advance(1ms), 1u);
  EXPECT_EQ(log.entries.back(), "other");
}

TEST(ManualTimerFactoryTeardown, FactoryCompletesQueuedThenPendingAndTimersLiveOn) {
  Log log;
  auto factory = std::make_unique<ManualTimerFactory>();
  const auto one = factory->CreateDurationTimer();
  const auto two = factory->CreateSteadyDeadlineTimer();
  const auto clock = factory->CreateSteadyClock();
  TimerId* a = log.Start(*one, 1ms, "a");
  log.Start(*two, TimePoint(2ms), "b");
  log.Start(*one, 1ms, "c");
  TimerId* d = log.Start(*two, TimePoint(1ms), "d");
  factory->Advance(500us);
  EXPECT_TRUE(two->Cancel(d));
  EXPECT_TRUE(one->Cancel(a));
  factory.reset();
  EXPECT_EQ(log.entries, (Entries{"d:cancelled", "a:cancelled", "b:cancelled", "c:cancelled"}));
  // Nothing can advance the timers any more: a start completes at once.
  TimerId* late = log.Start(*one, 1ms, "late");
  EXPECT_EQ(log.entries.back(), "late:cancelled");
  EXPECT_FALSE(one->IsPending(late));
  EXPECT_FALSE(one->Cancel(late));
  EXPECT_EQ(clock->Now(), TimePoint(500us));
}

// While a destructor completes its starts one by one, those not yet run are
// still pending: a callback's Cancel wins against them, and the cancelled
// start completes next, before the other pending ones.
TEST(ManualTimerFactoryTeardown, StartsStayPendingUntilTheDestructorRunsThem) {
  for (const bool wholeFactory : {false, true}) {
    SCOPED_TRACE(wholeFactory ? "factory" : "timer");
    Log log;
    auto factory = std::make_unique<ManualTimerFactory>();
    auto timer = factory->CreateDurationTimer();
    TimerId* third = nullptr;
    TimerId* fourth = nullptr;
    // Reached while it is destroyed: the smart pointers are null by then.
    ManualTimerFactory* const raw = factory.get();
    timer->Start(1ms, {}, [&] {
      log.entries.push_back(raw->IsPending(fourth) ? "fourth pending" : "fourth not pending");
      log.entries.push_back(raw->Cancel(fourth) ? "won" : "lost");
      log.entries.push_back(raw->Cancel(third) ? "won" : "lost");
    });
    log.Start(*timer, 2ms, "second");
    third = log.Start(*timer, 3ms, "third");
    fourth = log.Start(*timer, 4ms, "fourth");
    EXPECT_TRUE(timer->Cancel(third));
    if (wholeFactory) {
      factory.reset();
    } else {
      timer.reset();
    }
    EXPECT_EQ(log.entries, (Entries{"third:cancelled", "fourth pending", "won", "lost",
                                    "fourth:cancelled", "second:cancelled"}));
  }
}

// The order of a teardown, which ManualTimerFactory.h fixes as the service's
// header does (the contract leaves it open; that each start stays pending
// until its callback begins is the conformance kit's
// TeardownKeepsEachStartPendingUntilItsCallbackBegins): cancellations, those
// made during the teardown included, complete in Cancel order before the
// pending starts, and a start that a callback cancelled completes only once.
TEST(ManualTimerFactoryTeardown, CancellationsDuringTeardownCompleteInCancelOrder) {
  for (const bool wholeFactory : {false, true}) {
    SCOPED_TRACE(wholeFactory ? "factory" : "timer");
    Log log;
    auto factory = std::make_unique<ManualTimerFactory>();
    auto timer = factory->CreateDurationTimer();
    // Reached while it is destroyed: the smart pointers are null by then.
    ManualTimerFactory* const raw = factory.get();
    constexpr int kStarts = 6;
    std::vector<TimerId*> ids(kStarts, nullptr);
    const auto say = [&](bool yes, const char* what, int tag) {
      log.entries.push_back(std::string(yes ? "" : "not ") + what + " " + std::to_string(tag));
    };
    const std::vector<std::function<void()>> probes = {
        [&] { say(raw->Cancel(ids[4]), "won", 4); },
        nullptr,
        [&] {
          say(raw->IsPending(ids[5]), "pending", 5);
          say(raw->Cancel(ids[5]), "won", 5);
          say(raw->IsPending(ids[5]), "pending", 5);
          say(raw->Cancel(ids[1]), "won", 1);
        },
        nullptr,
        nullptr,
        nullptr,
    };
    for (int tag = 0; tag < kStarts; ++tag) {
      const std::string name = std::to_string(tag);
      ids[tag] = timer->Start(1ms, log.Fired(name), [&log, &probes, tag, name] {
        if (probes[tag]) probes[tag]();
        log.entries.push_back(name + ":cancelled");
      });
    }
    EXPECT_TRUE(timer->Cancel(ids[0]));
    EXPECT_TRUE(timer->Cancel(ids[1]));
    if (wholeFactory) {
      factory.reset();
    } else {
      timer.reset();
    }
    EXPECT_EQ(log.entries,
              (Entries{"won 4", "0:cancelled", "1:cancelled", "4:cancelled", "pending 5", "won 5",
                       "not pending 5", "not won 1", "2:cancelled", "5:cancelled", "3:cancelled"}));
  }
}

// The callback destroys the factory in the middle of a round: the rest of the
// round completes with SecondOutcome inside the destructor, and Advance
// returns safely (AddressSanitizer checks that nothing freed is touched).
TEST(ManualTimerFactoryTeardown, CallbackMayDestroyTheFactoryDuringAdvance) {
  Log log;
  auto factory = std::make_unique<ManualTimerFactory>();
  const auto timer = factory->CreateDurationTimer();
  timer->Start(1ms,
               [&] {
                 log.entries.push_back("first");
                 factory.reset();
                 log.entries.push_back("destroyed");
               },
               {});
  log.Start(*timer, 1ms, "second");
  log.Start(*timer, 5ms, "later");
  ManualTimerFactory* const raw = factory.get();
  EXPECT_EQ(raw->Advance(1ms), 1u);
  EXPECT_EQ(log.entries, (Entries{"first", "second:cancelled", "later:cancelled", "destroyed"}));
  log.Start(*timer, 0ms, "after");  // the timer outlives the factory
  EXPECT_EQ(log.entries.back(), "after:cancelled");
}

// The callback destroys its own timer: the timer's other start, due in the
// same round, completes inside the destructor, and the destructor does not
// wait for the callback it is called from.
TEST(ManualTimerFactoryTeardown, CallbackMayDestroyItsOwnTimerDuringAdvance) {
  ManualTimerFactory factory;
  Log log;
  auto timer = factory.CreateDurationTimer();
  const auto other = factory.CreateDurationTimer();
  timer->Start(1ms,
               [&] {
                 log.entries.push_back("first");
                 timer.reset();
               },
               {});
  log.Start(*timer, 1ms, "sibling");
  log.Start(*other, 1ms, "other");
  EXPECT_EQ(factory.Advance(1ms), 2u);
  EXPECT_EQ(log.entries, (Entries{"first", "sibling:cancelled", "other"}));
  EXPECT_EQ(factory.PendingCount(), 0u);
}

// The common pattern: an object owns its timer and its callbacks capture
// `this`. Destroyed on one thread while its callback runs in an Advance on
// another, its timer's destructor waits for that callback to return, so the
// callback never touches freed memory.
class Owner {
 public:
  // What the test sees: set by the callback, and by the owner's last member.
  struct Flags {
    std::atomic<bool> entered{false};
    std::atomic<bool> destroying{false};
    std::atomic<bool> gone{false};
    std::atomic<bool> ranAfterGone{false};
  };

  Owner(ManualTimerFactory& factory, Flags& flags)
      : flags_(flags), sentinel_(&flags.gone), timer_(factory.CreateDurationTimer()) {}

  void Start() {
    timer_->Start(
        1ms,
        [this] {
          flags_.entered = true;
          WaitFor(flags_.destroying);
          // Gives a destructor that does not wait the time to free this.
          std::this_thread::sleep_for(20ms);
          flags_.ranAfterGone = flags_.gone.load();
          ++fired_;
        },
        [this] { ++cancelled_; });
  }

 private:
  struct Sentinel {
    explicit Sentinel(std::atomic<bool>* flag) noexcept : gone(flag) {}
    Sentinel(const Sentinel&) = delete;
    Sentinel& operator=(const Sentinel&) = delete;
    ~Sentinel() { *gone = true; }
    std::atomic<bool>* gone;
  };

  Flags& flags_;
  int fired_ = 0;
  int cancelled_ = 0;
  Sentinel sentinel_;                      // destroyed after the timer
  std::shared_ptr<IDurationTimer> timer_;  // destroyed first
};

TEST(ManualTimerFactoryTeardown, DestroyingATimerWaitsForItsCallbackOnAnotherThread) {
  ManualTimerFactory factory;
  Owner::Flags flags;
  auto owner = std::make_unique<Owner>(factory, flags);
  owner->Start();
  std::thread advancing([&] { factory.Advance(1ms); });
  ASSERT_TRUE(WaitFor(flags.entered));
  flags.destroying = true;
  owner.reset();
  EXPECT_FALSE(flags.ranAfterGone);
  advancing.join();
  EXPECT_EQ(factory.PendingCount(), 0u);
}

TEST(ManualTimerFactoryTeardown, DestroyingTheFactoryWaitsForCallbacksOnAnotherThread) {
  auto factory = std::make_unique<ManualTimerFactory>();
  const auto timer = factory->CreateDurationTimer();
  std::atomic<bool> entered{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> returned{false};
  timer->Start(1ms,
               [&] {
                 entered = true;
                 WaitFor(destroying);
                 std::this_thread::sleep_for(20ms);
                 returned = true;
               },
               {});
  std::thread advancing([raw = factory.get()] { raw->Advance(1ms); });
  ASSERT_TRUE(WaitFor(entered));
  destroying = true;
  factory.reset();
  EXPECT_TRUE(returned);
  advancing.join();
}

}  // namespace
