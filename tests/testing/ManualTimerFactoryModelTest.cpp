// ManualTimerFactory against a small model of the timer contract: seeded
// random sequences of starts on three clocks, cancels (own, other timer's,
// another factory's, stale and null ids), Advance, RunUntilIdle, clock jumps
// and timer destruction. Every completion, its order and every answer must
// match the model's.
#include <time/testing/ManualTimerFactory.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <time/testing/ManualClock.h>

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Duration;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Testing::ManualSteadyClock;
using Quorin::Time::Testing::ManualTimerFactory;

// The timers of a sequence: 0 counts durations on the factory's steady
// clock, 1 and 2 have deadlines on its steady and system clocks, 3 on a
// clock of the test's that Advance does not move.
constexpr int kTimers = 4;
enum Clock { kSteady, kSystem, kUser };
constexpr std::array<Clock, kTimers> kClockOf = {kSteady, kSteady, kSystem, kUser};

// The contract, for callbacks that do nothing but record.
class Model {
 public:
  enum class State { kPending, kQueued, kDone };
  struct Start {
    int timer;
    std::int64_t due;
    State state;
  };

  std::array<std::int64_t, 3> clocks{};
  std::vector<Start> starts;  // by start order
  std::vector<int> queued;    // by Cancel order
  std::vector<std::string> log;

  void Add(int timer, std::int64_t due) { starts.push_back({timer, due, State::kPending}); }

  bool Cancel(int start, int timer) {  // timer -1: the factory's Cancel
    Start& entry = starts[static_cast<std::size_t>(start)];
    if (entry.state != State::kPending || (timer >= 0 && entry.timer != timer)) return false;
    entry.state = State::kQueued;
    queued.push_back(start);
    return true;
  }
  bool IsPending(int start, int timer) const {
    const Start& entry = starts[static_cast<std::size_t>(start)];
    return entry.state == State::kPending && (timer < 0 || entry.timer == timer);
  }
  std::size_t PendingCount() const {
    return static_cast<std::size_t>(std::count_if(
        starts.begin(), starts.end(), [](const Start& s) { return s.state == State::kPending; }));
  }

  std::size_t RunRounds() {
    std::size_t ran = 0;
    for (;;) {
      std::vector<int> round;
      round.swap(queued);
      std::vector<std::pair<std::uint64_t, int>> due;  // lateness, start
      for (std::size_t i = 0; i < starts.size(); ++i) {
        const Start& entry = starts[i];
        const std::int64_t now = clocks[kClockOf[static_cast<std::size_t>(entry.timer)]];
        if (entry.state == State::kPending && now >= entry.due) {
          due.emplace_back(static_cast<std::uint64_t>(now - entry.due), static_cast<int>(i));
        }
      }
      if (round.empty() && due.empty()) return ran;
      for (int start : round) Complete(start, "2nd");
      std::stable_sort(due.begin(), due.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      for (const auto& entry : due) Complete(entry.second, "1st");
      ran += round.size() + due.size();
    }
  }

  // A timer's or (timer -1) the factory's destruction.
  void Destroy(int timer) {
    std::vector<int> rest;
    for (int start : queued) {
      if (timer < 0 || starts[static_cast<std::size_t>(start)].timer == timer) {
        Complete(start, "2nd");
      } else {
        rest.push_back(start);
      }
    }
    queued.swap(rest);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (starts[i].state == State::kPending && (timer < 0 || starts[i].timer == timer)) {
        Complete(static_cast<int>(i), "2nd");
      }
    }
  }

 private:
  void Complete(int start, const char* reason) {
    starts[static_cast<std::size_t>(start)].state = State::kDone;
    log.push_back(std::to_string(start) + ":" + reason);
  }
};

// The real thing, recording as the model does.
struct Real {
  Real() : userClock(std::make_shared<ManualSteadyClock>()) {
    for (int timer = 0; timer < kTimers; ++timer) Create(timer);
    foreignId = otherTimer->Start(1h, {}, {});
  }

  void Create(int timer) {
    auto& slot = timers[static_cast<std::size_t>(timer)];
    switch (timer) {
      case 0:
        slot.duration = factory->CreateDurationTimer();
        break;
      case 1:
        slot.deadline = factory->CreateSteadyDeadlineTimer();
        break;
      case 2:
        slot.deadline = factory->CreateSystemDeadlineTimer();
        break;
      default:
        slot.deadline = factory->CreateDeadlineTimer(userClock);
        break;
    }
  }
  ITimer& Timer(int timer) {
    auto& slot = timers[static_cast<std::size_t>(timer)];
    if (slot.duration) return *slot.duration;
    return *slot.deadline;
  }
  void Start(int timer, Duration offset) {
    const int name = static_cast<int>(ids.size());
    auto record = [this, name](const char* reason) {
      return [this, name, reason] { log.push_back(std::to_string(name) + ":" + reason); };
    };
    auto& slot = timers[static_cast<std::size_t>(timer)];
    if (slot.duration) {
      ids.push_back(slot.duration->Start(offset, record("1st"), record("2nd")));
    } else {
      const TimePoint now = timer == 3   ? userClock->Now()
                            : timer == 2 ? factory->System().Now()
                                         : factory->Steady().Now();
      ids.push_back(slot.deadline->Start(now + offset, record("1st"), record("2nd")));
    }
  }

  struct Slot {
    std::shared_ptr<IDurationTimer> duration;
    std::shared_ptr<IDeadlineTimer> deadline;
  };
  std::vector<std::string> log;  // first: it outlives every callback
  ManualTimerFactory other;      // of another factory: its id is foreign here
  std::shared_ptr<IDurationTimer> otherTimer = other.CreateDurationTimer();
  std::shared_ptr<ManualSteadyClock> userClock;
  std::unique_ptr<ManualTimerFactory> factory = std::make_unique<ManualTimerFactory>();
  std::array<Slot, kTimers> timers;
  std::vector<TimerId*> ids;  // by start order
  TimerId* foreignId = nullptr;
};

void RunSequence(std::uint32_t seed, int operations) {
  std::mt19937 random(seed);
  const auto pick = [&](int below) {
    return static_cast<int>(random() % static_cast<std::uint32_t>(below));
  };
  Model model;
  Real real;
  std::ostringstream steps;  // what ran, for the failure message
  for (int op = 0; op < operations; ++op) {
    const int kind = pick(10);
    const int timer = pick(kTimers);
    if (kind <= 3) {
      const Duration offset = Duration(pick(9) - 3) * 1000;
      steps << "start(" << timer << "," << offset.count() << ") ";
      model.Add(timer, model.clocks[kClockOf[static_cast<std::size_t>(timer)]] + offset.count());
      real.Start(timer, offset);
    } else if (kind <= 5 && !real.ids.empty()) {
      // Cancel through a timer or (-1) the factory; now and then a null or
      // foreign id, which no model start has.
      const int by = pick(kTimers + 1) - 1;
      const int which = pick(static_cast<int>(real.ids.size()) + 2);
      steps << "cancel(" << by << "," << which << ") ";
      const bool known = which < static_cast<int>(real.ids.size());
      TimerId* id = known ? real.ids[static_cast<std::size_t>(which)]
                    : which == static_cast<int>(real.ids.size()) ? nullptr
                                                                 : real.foreignId;
      const bool expectedPending = known && model.IsPending(which, by);
      const bool pending = by < 0 ? real.factory->IsPending(id) : real.Timer(by).IsPending(id);
      ASSERT_EQ(pending, expectedPending) << "seed " << seed << ": " << steps.str();
      const bool expected = known && model.Cancel(which, by);
      const bool cancelled = by < 0 ? real.factory->Cancel(id) : real.Timer(by).Cancel(id);
      ASSERT_EQ(cancelled, expected) << "seed " << seed << ": " << steps.str();
    } else if (kind == 6) {
      const int step = pick(4) * 1000;
      steps << "advance(" << step << ") ";
      model.clocks[kSteady] += step;
      model.clocks[kSystem] += step;
      ASSERT_EQ(real.factory->Advance(Duration(step)), model.RunRounds())
          << "seed " << seed << ": " << steps.str();
    } else if (kind == 7) {
      steps << "idle ";
      ASSERT_EQ(real.factory->RunUntilIdle(), model.RunRounds())
          << "seed " << seed << ": " << steps.str();
    } else if (kind == 8) {
      // The system clock jumps either way, the user's clock goes on: both
      // change the order across clocks, and complete nothing by themselves.
      const int jump = (pick(11) - 5) * 1000;
      steps << "jump(" << jump << ") ";
      model.clocks[kSystem] += jump;
      real.factory->System().Set(TimePoint(Duration(model.clocks[kSystem])));
      model.clocks[kUser] += 1000;
      real.userClock->Advance(1ms);
    } else {
      steps << "destroy(" << timer << ") ";
      model.Destroy(timer);
      real.timers[static_cast<std::size_t>(timer)] = {};
      real.Create(timer);
    }
    ASSERT_EQ(real.log, model.log) << "seed " << seed << ": " << steps.str();
    ASSERT_EQ(real.factory->PendingCount(), model.PendingCount())
        << "seed " << seed << ": " << steps.str();
  }
  steps << "destroy-factory";
  model.Destroy(-1);
  real.factory.reset();
  ASSERT_EQ(real.log, model.log) << "seed " << seed << ": " << steps.str();
}

TEST(ManualTimerFactoryModel, RandomSequencesMatchTheContract) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    RunSequence(seed, 80);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
