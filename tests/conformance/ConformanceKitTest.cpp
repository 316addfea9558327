// The conformance kit's own checks, on timers made wrong on purpose: each
// check that guards an edge must fail on a timer that breaks it, reported
// through a ConformanceReport of the test's own.
#include <time/testing/ManualTimerFactory.h>
#include <time/testing/TimerConformanceChecks.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Quorin::Time::Duration;
using Quorin::Time::Factory;
using Quorin::Time::IClock;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Testing::ConformanceCheck;
using Quorin::Time::Testing::ConformanceReport;
using Quorin::Time::Testing::ManualTimerFactory;
using Quorin::Time::Testing::RunConformanceCheck;
using Quorin::Time::Testing::TimerDriver;

constexpr Duration kEarly = std::chrono::microseconds(1);

// A timer of the test double that fires one unit (1 us) early: it starts the
// double's timer one unit before the time it was given (Time: Duration or
// TimePoint; the earliest time stays as it is).
template <typename Timer, typename Time>
class Early final : public Timer {
 public:
  explicit Early(std::shared_ptr<Timer> inner) : inner_(std::move(inner)) {}
  bool Cancel(TimerId* id) override { return inner_->Cancel(id); }
  bool IsPending(const TimerId* id) const override { return inner_->IsPending(id); }
  TimerId* StartWithReason(const Time& time,
                           std::function<void(ITimer::FinishReason)> done) override {
    return inner_->StartWithReason(time == Time::min() ? time : time - kEarly, std::move(done));
  }

 private:
  std::shared_ptr<Timer> inner_;
};
using EarlyDeadline = Early<IDeadlineTimer, TimePoint>;
using EarlyDuration = Early<IDurationTimer, Duration>;

// The test double with every timer one unit early.
class EarlyFactory final : public ManualTimerFactory {
 public:
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override {
    return std::make_shared<EarlyDuration>(ManualTimerFactory::CreateDurationTimer());
  }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    return std::make_shared<EarlyDeadline>(ManualTimerFactory::CreateDeadlineTimer(clock));
  }
  std::shared_ptr<IDeadlineTimer> CreateSteadyDeadlineTimer() override {
    return std::make_shared<EarlyDeadline>(ManualTimerFactory::CreateSteadyDeadlineTimer());
  }
  std::shared_ptr<IDeadlineTimer> CreateSystemDeadlineTimer() override {
    return std::make_shared<EarlyDeadline>(ManualTimerFactory::CreateSystemDeadlineTimer());
  }
};

// Drives EarlyFactory as the double's own driver does.
class EarlyDriver final : public Quorin::Time::Testing::TimerDriver {
 public:
  Factory& NewFactory() override {
    factory_.reset();
    factory_ = std::make_unique<EarlyFactory>();
    return *factory_;
  }
  void DestroyFactory() override { factory_.reset(); }
  void Advance(Duration step) override {
    if (factory_) factory_->Advance(step);
  }
  void Settle() override {
    if (factory_) factory_->RunUntilIdle();
  }

 private:
  std::unique_ptr<EarlyFactory> factory_;
};

// Keeps what a check reports.
class Collected final : public ConformanceReport {
 public:
  void Fail(const char* /*file*/, int /*line*/, const std::string& message) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(message);
  }
  void Skip(const char* /*file*/, int /*line*/, const std::string& reason) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    skips_.push_back(reason);
  }
  std::vector<std::string> Failures() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  std::size_t Skips() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return skips_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
  std::vector<std::string> skips_;
};

template <typename Driver>
std::vector<std::string> FailuresOf(ConformanceCheck check) {
  Driver driver;
  Collected report;
  RunConformanceCheck(
      check, driver, driver.NewFactory(), [] { return std::unique_ptr<TimerDriver>(new Driver()); },
      report);
  driver.DestroyFactory();
  EXPECT_EQ(report.Skips(), 0U);
  return report.Failures();
}

// A timer one unit early passed every check that moved time by whole
// milliseconds; the check that stops one unit short of each due time sees it.
TEST(ConformanceKitTest, ATimerOneMicrosecondEarlyFailsTheCheckOfTheLastMicrosecond) {
  const std::vector<std::string> failures =
      FailuresOf<EarlyDriver>(ConformanceCheck::NothingCompletesOneMicrosecondBeforeItsDueTime);
  ASSERT_FALSE(failures.empty());
  EXPECT_NE(failures.front().find("1 us before its due time"), std::string::npos)
      << failures.front();
}

}  // namespace
