// LoopTimerFactory as a loop sees it: what TimeUntilDue says, when the wake
// is called (counted), RunDue's count and its refusal from inside a
// callback, teardown while a callback runs on the loop thread, the factory
// destroyed from inside RunDue, and callbacks' exceptions.
#include <time/SteadyClock.h>
#include <time/service/LoopTimerFactory.h>
#include <time/testing/ManualClock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Quorin::TestSupport::Recorder;
using Quorin::TestSupport::WorkerGate;
using Quorin::Time::Duration;
using Quorin::Time::IDurationTimer;
using Quorin::Time::TimerId;
using Quorin::Time::Service::LoopTimerFactory;
using Quorin::Time::Testing::ManualSteadyClock;
using Reason = Quorin::Time::ITimer::FinishReason;
using Nanos = std::chrono::nanoseconds;

constexpr Duration kFar = std::chrono::seconds(30);

// Runs `work` on a thread of its own and joins it: a request made off the
// loop thread.
template <typename Work>
void OffTheLoop(Work work) {
  std::thread(work).join();
}

LoopTimerFactory::Options WithWake(std::function<void()> wake) {
  LoopTimerFactory::Options options;
  options.wake = std::move(wake);
  return options;
}

// A factory whose wake counts its calls.
struct CountedLoop {
  std::atomic<int> wakes{0};
  LoopTimerFactory factory{WithWake([this] { ++wakes; })};
};

TEST(LoopTimerFactoryTest, TimeUntilDueSaysWhenTheLoopMustRunAgain) {
  Recorder recorder;
  LoopTimerFactory factory;
  EXPECT_EQ(factory.TimeUntilDue(), Nanos::max()) << "nothing pending";
  const auto timer = factory.CreateDurationTimer();

  TimerId* const far = recorder.Start(*timer, kFar, 1);
  EXPECT_EQ(factory.TimeUntilDue(), Nanos::zero()) << "a start queued for the round";
  EXPECT_EQ(factory.RunDue(), 0U);
  // Sooner than the start's due time when the wheel must move it down first.
  EXPECT_LE(factory.TimeUntilDue(), Nanos(kFar));

  recorder.Start(*timer, Duration::zero(), 2);
  EXPECT_EQ(factory.TimeUntilDue(), Nanos::zero()) << "a start due now";
  EXPECT_EQ(factory.RunDue(), 1U);

  ASSERT_TRUE(timer->Cancel(far));
  EXPECT_EQ(factory.TimeUntilDue(), Nanos::zero()) << "a SecondOutcome queued";
  EXPECT_EQ(factory.RunDue(), 1U);
  EXPECT_EQ(factory.TimeUntilDue(), Nanos::max()) << "nothing pending any more";
  EXPECT_EQ(factory.RunDue(), 0U);
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{2, 1}));
}

TEST(LoopTimerFactoryTest, APolledClockIsDueAtItsNextPoll) {
  Recorder recorder;
  LoopTimerFactory::Options options;
  options.pollInterval = 50ms;
  LoopTimerFactory factory(options);
  const auto clock = std::make_shared<ManualSteadyClock>();
  const auto timer = factory.CreateDeadlineTimer(clock);
  recorder.Start(*timer, clock->Now() + std::chrono::hours(1), 1);
  EXPECT_EQ(factory.TimeUntilDue(), Nanos::zero()) << "the clock must be read first";
  EXPECT_EQ(factory.RunDue(), 0U);
  const Nanos untilPoll = factory.TimeUntilDue();
  EXPECT_GT(untilPoll, Nanos::zero());
  EXPECT_LE(untilPoll, Nanos(options.pollInterval));
  // Every round reads the clock: set forward, the start is due at once.
  clock->Advance(std::chrono::hours(1));
  EXPECT_EQ(factory.RunDue(), 1U);
  ASSERT_EQ(recorder.Completions().size(), 1U);
  EXPECT_EQ(recorder.Completions()[0].reason, Reason::FirstOutcome);
}

// On the loop thread a start on a polled clock is queued as any other, and
// is taken in before the next round reads its clock. Here another thread
// takes it in during the round, after the reading (a timer destroyed off
// the loop takes every queued request in): the loop must read the clock
// again at once, not wait for the next poll.
TEST(LoopTimerFactoryTest, APolledStartTakenInDuringARoundIsReadAgainAtOnce) {
  Recorder recorder;
  LoopTimerFactory::Options options;
  options.pollInterval = 10s;
  LoopTimerFactory factory(options);
  const auto clock = std::make_shared<ManualSteadyClock>();
  const auto polled = factory.CreateDeadlineTimer(clock);
  const auto timer = factory.CreateDurationTimer();
  std::shared_ptr<IDurationTimer> doomed = factory.CreateDurationTimer();
  timer->Start(
      Duration::zero(),
      [&] {
        recorder.Start(*polled, clock->Now(), 1);  // due at once
        OffTheLoop([&] { doomed.reset(); });
      },
      nullptr);
  EXPECT_EQ(factory.RunDue(), 1U);
  EXPECT_EQ(factory.TimeUntilDue(), Nanos::zero()) << "its clock must be read again first";
  EXPECT_EQ(factory.RunDue(), 1U);
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1}));
}

TEST(LoopTimerFactoryTest, WakeIsCalledOnlyWhenTheLoopMustRunSooner) {
  Recorder recorder;
  CountedLoop loop;
  LoopTimerFactory& factory = loop.factory;
  const auto timer = factory.CreateDurationTimer();
  const auto sibling = factory.CreateDurationTimer();
  factory.RunDue();
  (void)factory.TimeUntilDue();
  EXPECT_EQ(loop.wakes, 0) << "nothing changed";

  TimerId* first = nullptr;
  OffTheLoop([&] { first = recorder.Start(*timer, kFar, 1); });
  EXPECT_EQ(loop.wakes, 1) << "a start off the loop while it waits";
  OffTheLoop([&] {
    recorder.Start(*timer, kFar, 2);
    EXPECT_TRUE(timer->Cancel(first));
    EXPECT_TRUE(timer->IsPending(nullptr) == false);
  });
  EXPECT_EQ(loop.wakes, 1) << "the loop is due to run already";

  EXPECT_EQ(factory.RunDue(), 1U);  // 1's SecondOutcome; 2 is pending, far out
  EXPECT_EQ(loop.wakes, 1);
  OffTheLoop([&] { (void)timer->IsPending(first); });
  factory.RunDue();
  EXPECT_EQ(loop.wakes, 1) << "an IsPending, or a round with nothing to do";

  // Inside a callback the loop is running: nothing to signal.
  sibling->Start(
      Duration::zero(), [&] { recorder.Start(*timer, kFar, 3); }, nullptr);
  EXPECT_EQ(loop.wakes, 2) << "a start from the loop thread between rounds";
  EXPECT_EQ(factory.RunDue(), 1U);
  EXPECT_EQ(loop.wakes, 2) << "a start from a callback";
}

TEST(LoopTimerFactoryTest, AStartDueSoonWakesOnlyIfDueBeforeTheLoopWouldRun) {
  Recorder recorder;
  CountedLoop loop;
  LoopTimerFactory& factory = loop.factory;
  const auto timer = factory.CreateDurationTimer();
  const auto deadlines = factory.CreateSteadyDeadlineTimer();
  // Due within a millisecond: straight into the wheel, no round needed to
  // take it in.
  OffTheLoop([&] { recorder.Start(*timer, 1ms, 1); });
  EXPECT_EQ(loop.wakes, 1) << "the loop was waiting for nothing";
  EXPECT_LE(factory.TimeUntilDue(), Nanos(1ms));
  OffTheLoop([&] { recorder.Start(*timer, 1500us, 2); });
  EXPECT_EQ(loop.wakes, 1) << "due after the time the loop runs anyway";
  OffTheLoop([&] { recorder.Start(*deadlines, Quorin::Time::TimePoint::min(), 3); });
  EXPECT_EQ(loop.wakes, 2) << "due before it";
  EXPECT_EQ(factory.TimeUntilDue(), Nanos::zero());
  EXPECT_GE(factory.RunDue(), 1U);
  EXPECT_EQ(recorder.Tags().front(), 3);
}

TEST(LoopTimerFactoryTest, TeardownCallsNoWake) {
  Recorder recorder;
  std::atomic<int> wakes{0};
  auto factory = std::make_unique<LoopTimerFactory>(WithWake([&] { ++wakes; }));
  auto timer = factory->CreateDurationTimer();
  recorder.Start(*timer, kFar, 1);
  const auto other = factory->CreateDurationTimer();
  recorder.Start(*other, kFar, 2);
  factory->RunDue();
  const int before = wakes;
  OffTheLoop([&] { timer.reset(); });
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1})) << "completed by its destructor";
  OffTheLoop([&] { factory.reset(); });
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1, 2}));
  EXPECT_EQ(wakes, before);
}

TEST(LoopTimerFactoryTest, RunDueFromInsideItsOwnCallbackRunsNothing) {
  Recorder recorder;
  LoopTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  std::size_t inner = 99;
  timer->Start(
      Duration::zero(),
      [&] {
        recorder.Add(1, Reason::FirstOutcome);
        inner = factory.RunDue();
      },
      nullptr);
  recorder.Start(*timer, Duration::zero(), 2);
  EXPECT_EQ(factory.RunDue(), 2U);
  EXPECT_EQ(inner, 0U);
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1, 2})) << "each once, in start order";
}

// A callback held on the loop thread while another thread tears down.
class LoopHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    loopThread_ = std::thread([this] {
      while (!stop_.load()) {
        if (auto* factory = factory_.load()) {
          factory->RunDue();
        }
        std::this_thread::yield();
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    loopThread_.join();
  }

  std::atomic<LoopTimerFactory*> factory_{nullptr};
  std::atomic<bool> stop_{false};
  std::thread loopThread_;
};

TEST_F(LoopHeld, DestroyingATimerWaitsForItsCallbackOnTheLoop) {
  LoopTimerFactory factory;
  auto timer = factory.CreateDurationTimer();
  WorkerGate gate;
  std::atomic<bool> returned{false};
  std::function<void()> held = gate.Callback();
  timer->Start(
      Duration::zero(),
      [&] {
        held();
        returned = true;
      },
      nullptr);
  factory_ = &factory;
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    timer.reset();
    destroyed = returned.load();
  });
  // Give the destructor the time to return early, if it would.
  std::this_thread::sleep_for(20ms);
  gate.Open();
  destroyer.join();
  EXPECT_TRUE(destroyed) << "the destructor returned while its callback ran";
  factory_ = nullptr;
}

TEST_F(LoopHeld, DestroyingTheFactoryWaitsForACallbackOnTheLoop) {
  Recorder recorder;
  auto factory = std::make_unique<LoopTimerFactory>();
  const auto timer = factory->CreateDurationTimer();
  WorkerGate gate;
  std::atomic<bool> returned{false};
  std::function<void()> held = gate.Callback();
  timer->Start(
      Duration::zero(),
      [&] {
        held();
        returned = true;
      },
      nullptr);
  recorder.Start(*timer, kFar, 1);
  factory_ = factory.get();
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<bool> afterCallback{false};
  std::thread destroyer([&] {
    factory_ = nullptr;  // the loop calls it no more once this one returns
    factory.reset();
    afterCallback = returned.load();
  });
  std::this_thread::sleep_for(20ms);
  gate.Open();
  destroyer.join();
  EXPECT_TRUE(afterCallback) << "the destructor returned while a callback ran";
  ASSERT_EQ(recorder.Completions().size(), 1U);
  EXPECT_EQ(recorder.Completions()[0].reason, Reason::SecondOutcome);
}

TEST(LoopTimerFactoryTest, ACallbackMayDestroyTheFactoryInsideRunDue) {
  Recorder recorder;
  auto factory = std::make_unique<LoopTimerFactory>();
  const auto timer = factory->CreateDurationTimer();
  LoopTimerFactory* const loop = factory.get();
  timer->Start(
      Duration::zero(),
      [&] {
        recorder.Add(1, Reason::FirstOutcome);
        factory.reset();
      },
      nullptr);
  recorder.Start(*timer, Duration::zero(), 2);  // due, but drained first
  recorder.Start(*timer, kFar, 3);
  loop->RunDue();
  EXPECT_EQ(factory, nullptr);
  const std::vector<Recorder::Completion> done = recorder.Completions();
  ASSERT_EQ(done.size(), 3U);
  EXPECT_EQ(done[0].tag, 1);
  EXPECT_EQ(done[1].reason, Reason::SecondOutcome);
  EXPECT_EQ(done[2].reason, Reason::SecondOutcome);
  // The timer outlives its factory: a Start completes at once.
  recorder.Start(*timer, kFar, 4);
  EXPECT_EQ(recorder.Tags().back(), 4);
}

TEST(LoopTimerFactoryTest, ExceptionsFromCallbacksGoToTheHandlerOnTheLoop) {
  Recorder recorder;
  std::vector<std::string> caught;
  std::vector<std::thread::id> where;
  LoopTimerFactory::Options options;
  options.onCallbackException = [&](std::exception_ptr error) {
    where.push_back(std::this_thread::get_id());
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      caught.emplace_back(e.what());
    }
  };
  LoopTimerFactory factory(options);
  const auto timer = factory.CreateDurationTimer();
  timer->Start(
      Duration::zero(), [] { throw std::runtime_error("first"); }, nullptr);
  TimerId* const cancelled =
      timer->Start(kFar, nullptr, [] { throw std::runtime_error("second"); });
  recorder.Start(*timer, Duration::zero(), 1);
  ASSERT_TRUE(timer->Cancel(cancelled));
  EXPECT_EQ(factory.RunDue(), 3U);
  EXPECT_EQ(caught, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(where, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1})) << "the round goes on";
}

TEST(LoopTimerFactoryTest, RejectsAPollIntervalThatIsNotPositive) {
  LoopTimerFactory::Options options;
  options.pollInterval = std::chrono::microseconds::zero();
  EXPECT_THROW(LoopTimerFactory{options}, std::invalid_argument);
  LoopTimerFactory factory;
  EXPECT_THROW(factory.CreateDeadlineTimer(nullptr), std::invalid_argument);
}

}  // namespace
