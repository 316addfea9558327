#include "Runner.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Recorder.h"
#include "core/Saturating.h"

namespace Quorin::Time::ModelTest {

Target::~Target() = default;

bool Target::FactoryCancel(TimerId* /*id*/) {
  throw std::logic_error("this target has no factory-level Cancel");
}
bool Target::FactoryIsPending(const TimerId* /*id*/) {
  throw std::logic_error("this target has no factory-level IsPending");
}
std::size_t Target::PendingCount() {
  throw std::logic_error("this target has no PendingCount");
}

namespace {

using Reason = ITimer::FinishReason;

// How many Cancel calls of the runner are running on this thread.
thread_local int insideCancel = 0;
// The number of the teardown that this thread is running, 0 if none.
thread_local int currentTeardown = 0;

struct TimerSlot {
  TimerKind kind = TimerKind::Duration;
  std::shared_ptr<IDurationTimer> duration;
  std::shared_ptr<IDeadlineTimer> deadline;

  ITimer* Get() const {
    if (duration) return duration.get();
    return deadline.get();
  }
};

class SequenceRunner {
 public:
  SequenceRunner(Target& target, const RunOptions& options)
      : target_(target), options_(options), caller_(std::this_thread::get_id()) {}

  Trace Run(const Sequence& sequence, const Trace& expected) {
    if (options_.neighbour) SetUpNeighbour();
    factory_ = &target_.CreateFactory();
    factoryAlive_ = true;
    Trace trace;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      trace.push_back(Perform(sequence[i], i < expected.size() ? &expected[i] : nullptr));
      if (i >= expected.size() || !SameStep(trace.back(), expected[i])) {
        TearDown();
        return trace;
      }
    }
    trace.push_back(TearDown());
    return trace;
  }

 private:
  Step Perform(const Op& op, const Step* expected) {
    const std::size_t before = recorder_.Count();
    Step step;
    step.result = Call(op);
    if (expected != nullptr && target_.DeliversByItself()) {
      bool fromWorker = false;
      for (const Event& event : expected->events) fromWorker = fromWorker || !event.onCaller;
      if (fromWorker) recorder_.WaitFor(before + expected->events.size(), options_.patience);
      for (const int start : expected->silent) WaitUntilDone(start);
    }
    step.events = recorder_.Since(before);
    if (racedTeardown_ != 0) {
      // Which thread runs the SecondOutcome of a start whose Cancel won the
      // race (a worker, or the destroying thread's drain) is left open: each
      // is taken as the teardown's. One run inside a Cancel stays as it is.
      for (Event& event : step.events) {
        if (event.reason != Reason::SecondOutcome || event.insideCancel) continue;
        if (event.teardown != 0 && event.teardown != racedTeardown_) continue;
        event.onCaller = true;
        event.teardown = racedTeardown_;
      }
      racedTeardown_ = 0;
    }
    return step;
  }

  // Waits, within the patience, until the start's own timer no longer has it
  // pending (a completion with nothing to record leaves no other trace).
  void WaitUntilDone(int start) {
    int timer = 0;
    {
      const std::lock_guard<std::recursive_mutex> lock(mutex_);
      const auto found = owners_.find(start);
      if (found == owners_.end()) return;
      timer = found->second;
    }
    const auto end = std::chrono::steady_clock::now() + options_.patience;
    for (;;) {
      TimerId* id = IdOf(start);
      bool pending = false;
      WithTimer(timer, [&](ITimer& owner) { pending = id != nullptr && owner.IsPending(id); });
      if (!pending || std::chrono::steady_clock::now() >= end) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  // Calls `use` with the timer under the runner's lock; false if there is no
  // such timer (a callback destroyed it).
  template <typename Use>
  bool WithTimer(int timer, Use use) {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = timers_.find(timer);
    if (it == timers_.end()) return false;
    use(*it->second.Get());
    return true;
  }

  // Cancel or IsPending on the timer, as "true" or "false".
  template <typename Ask>
  std::string Answer(int timer, Ask ask) {
    bool answer = false;
    if (!WithTimer(timer, [&](ITimer& on) { answer = ask(on); })) return kNoSuchTimer;
    return answer ? "true" : "false";
  }

  std::string Call(const Op& op) {
    const bool needsFactory =
        op.type == OpType::CreateTimer || op.type == OpType::Advance ||
        op.type == OpType::MoveSteady || op.type == OpType::MoveSystem ||
        op.type == OpType::MoveUser || op.type == OpType::Deliver ||
        op.type == OpType::DestroyFactory || op.type == OpType::FactoryCancel ||
        op.type == OpType::FactoryIsPending || op.type == OpType::PendingCount;
    if (needsFactory && !factoryAlive_) return kNoFactory;  // a callback destroyed it
    switch (op.type) {
      case OpType::CreateTimer:
        CreateTimer(op);
        return "";
      case OpType::Start:
        return Start(op);
      case OpType::Cancel:
        return Answer(op.timer, [&](ITimer& timer) { return CancelOn(timer, IdOf(op.start)); });
      case OpType::IsPending:
        return Answer(op.timer, [&](ITimer& timer) { return timer.IsPending(IdOf(op.start)); });
      case OpType::CancelNeighbourId: {
        TimerId* id = neighbourIds_[static_cast<std::size_t>(op.amount) % neighbourIds_.size()];
        return Answer(op.timer, [&](ITimer& timer) { return CancelOn(timer, id); });
      }
      case OpType::NeighbourCancels: {
        ITimer& neighbour = *neighbourTimers_[static_cast<std::size_t>(op.amount) % 2];
        return CancelOn(neighbour, IdOf(op.start)) ? "true" : "false";
      }
      case OpType::Advance:
        return target_.Advance(Duration(op.amount));
      case OpType::MoveSteady:
        target_.Steady().Advance(Duration(op.amount));
        return "";
      case OpType::MoveSystem: {
        // Set, as the operating system sets a wall clock.
        Testing::ManualSystemClock& system = target_.System();
        system.Set(system.Now() + Duration(op.amount));
        return "";
      }
      case OpType::Deliver:
        return target_.Deliver(op.amount == 1);
      case OpType::DestroyTimer:
        return DestroyTimer(op.timer) ? "" : kNoSuchTimer;
      case OpType::DestroyFactory:
        if (op.amount == 1) {
          DestroyFactoryRacingCancels();
        } else {
          DestroyFactory();
        }
        return "";
      case OpType::NeighbourChurn:
        return Churn(static_cast<int>(op.amount));
      case OpType::MoveUser:
        target_.User()->Advance(Duration(op.amount));
        return "";
      case OpType::FactoryCancel: {
        ++insideCancel;
        const bool cancelled = target_.FactoryCancel(IdOf(op.start));
        --insideCancel;
        return cancelled ? "true" : "false";
      }
      case OpType::FactoryIsPending:
        return target_.FactoryIsPending(IdOf(op.start)) ? "true" : "false";
      case OpType::PendingCount:
        return std::to_string(target_.PendingCount());
    }
    return "";
  }

  void CreateTimer(const Op& op) {
    TimerSlot slot;
    slot.kind = op.kind;
    switch (op.kind) {
      case TimerKind::Duration:
        slot.duration = factory_->CreateDurationTimer();
        break;
      case TimerKind::SteadyDeadline:
        slot.deadline = factory_->CreateSteadyDeadlineTimer();
        break;
      case TimerKind::SystemDeadline:
        slot.deadline = factory_->CreateSystemDeadlineTimer();
        break;
      case TimerKind::UserDeadline:
        slot.deadline = factory_->CreateDeadlineTimer(target_.User());
        break;
    }
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    timers_[op.timer] = std::move(slot);
  }

  // Drops the runner's reference to the timer, its last, as one teardown;
  // false if there is no such timer.
  bool DestroyTimer(int timer) {
    TimerSlot slot;
    {
      const std::lock_guard<std::recursive_mutex> lock(mutex_);
      const auto it = timers_.find(timer);
      if (it == timers_.end()) return false;
      slot = std::move(it->second);
      timers_.erase(it);
    }
    // Destroyed here, with no lock of the runner held.
    const Teardown teardown(*this);
    slot = TimerSlot();
    return true;
  }

  // Destroys the factory, as one teardown, unless that has been done.
  // Returns the teardown's number, 0 if there was none.
  int DestroyFactory() {
    if (!factoryAlive_.exchange(false)) return 0;
    const Teardown teardown(*this);
    target_.DestroyFactory();
    return currentTeardown;
  }

  // Destroys the factory while another thread cancels, in label order, every
  // start made so far; the timers outlive the factory.
  void DestroyFactoryRacingCancels() {
    std::vector<std::pair<int, TimerId*>> targets;  // timer, id
    {
      const std::lock_guard<std::recursive_mutex> lock(mutex_);
      for (const auto& [start, id] : ids_) targets.emplace_back(owners_[start], id);
    }
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      ready = true;
      while (!go.load()) std::this_thread::yield();
      for (const auto& [timer, id] : targets) {
        WithTimer(timer, [id = id](ITimer& owner) { CancelOn(owner, id); });
      }
    });
    while (!ready.load()) std::this_thread::yield();
    go = true;
    const int number = DestroyFactory();
    canceller.join();
    racedTeardown_ = number;
  }

  // The same library's neighbour starts `count` starts and cancels each at
  // once. "" when each id differed from those of our pending starts and each
  // Cancel won; whether each completed once is told at the teardown.
  std::string Churn(int count) {
    IDurationTimer& neighbour = *neighbourTimers_.front();
    std::string problem;
    for (int i = 0; i < count; ++i) {
      const std::size_t index = churn_->Add();
      TimerId* const id = neighbour.StartWithReason(
          Duration::max(), [log = churn_, index](Reason) { log->Completed(index); });
      const std::string check = Check(id, 0);
      if (check != "id ok" && problem.empty()) problem = "neighbour's start: " + check;
      if (!neighbour.Cancel(id) && problem.empty()) problem = "neighbour's Cancel lost";
    }
    return problem;
  }

  // Numbers the completions that this thread runs meanwhile as one teardown.
  class Teardown {
   public:
    explicit Teardown(SequenceRunner& runner) : outer_(currentTeardown) {
      currentTeardown = ++runner.teardowns_;
    }
    Teardown(const Teardown&) = delete;
    Teardown& operator=(const Teardown&) = delete;
    ~Teardown() { currentTeardown = outer_; }

   private:
    int outer_;
  };

  TimerId* IdOf(int start) {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = ids_.find(start);
    return it == ids_.end() ? nullptr : it->second;
  }

  static bool CancelOn(ITimer& timer, TimerId* id) {
    ++insideCancel;
    const bool cancelled = timer.Cancel(id);
    --insideCancel;
    return cancelled;
  }

  // The Cancel that a start's first callback makes. Holds the runner's lock
  // throughout, so that the timer cannot be destroyed meanwhile; Cancel runs
  // no callback of ours that takes it.
  std::string CancelFromCallback(int timer, int start) {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto slot = timers_.find(timer);
    if (slot == timers_.end()) return MissingTimerAction(timer);
    const auto id = ids_.find(start);
    const bool cancelled = CancelOn(*slot->second.Get(), id == ids_.end() ? nullptr : id->second);
    return CancelAction(timer, id == ids_.end() ? 0 : start, cancelled);
  }

  void Record(int start, Reason reason, std::string action) {
    Event event;
    event.start = start;
    event.reason = reason;
    event.onCaller = std::this_thread::get_id() == caller_;
    event.insideCancel = insideCancel > 0;
    event.teardown = currentTeardown;
    event.action = std::move(action);
    recorder_.Add(std::move(event));
  }

  // The Start that a start's first callback makes, under the runner's lock
  // as CancelFromCallback.
  std::string StartFromCallback(const Op& op) {
    const Op made = StartMadeBy(op);
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto slot = timers_.find(made.timer);
    if (slot == timers_.end()) return MissingTimerAction(made.timer);
    ids_[made.start] = Make(slot->second, made);
    owners_[made.start] = made.timer;
    return StartAction(made.timer, made.start);
  }

  // The destruction of a timer from a start's first callback.
  std::string DestroyFromCallback(int timer) {
    return DestroyTimer(timer) ? DestroyAction(timer) : MissingTimerAction(timer);
  }

  std::function<void()> FirstCallback(const Op& op) {
    return [this, op] {
      std::string action;
      if (op.action == Action::Destroy) action = DestroyFromCallback(op.actionTimer);
      if (op.action == Action::DestroyFactory) {
        DestroyFactory();
        action = kFactoryDestroyedAction;
      }
      if (op.action == Action::Cancel) action = CancelFromCallback(op.actionTimer, op.actionStart);
      if (op.action == Action::Start) action = StartFromCallback(op);
      Record(op.start, Reason::FirstOutcome, std::move(action));
    };
  }

  std::function<void()> SecondCallback(const Op& op) {
    const int start = op.start;
    return [this, start] { Record(start, Reason::SecondOutcome, ""); };
  }

  std::string Start(const Op& op) {
    TimerId* id = nullptr;
    {
      const std::lock_guard<std::recursive_mutex> lock(mutex_);
      const auto slot = timers_.find(op.timer);
      if (slot == timers_.end()) return kNoSuchTimer;
      id = Make(slot->second, op);
      owners_[op.start] = op.timer;
      ids_[op.start] = id;
    }
    if (op.callbacks == Callbacks::Both) bothCallbacks_.insert(op.start);
    return Check(id, op.start);
  }

  // Performs the Start of `op` on `slot` and returns the id.
  TimerId* Make(const TimerSlot& slot, const Op& op) {
    const bool first = op.callbacks == Callbacks::Both || op.callbacks == Callbacks::FirstOnly;
    const bool second = op.callbacks == Callbacks::Both || op.callbacks == Callbacks::SecondOnly;
    std::function<void()> onFirst = first ? FirstCallback(op) : nullptr;
    std::function<void()> onSecond = second ? SecondCallback(op) : nullptr;
    ITimer::CompletionCallback completion;
    if (op.callbacks != Callbacks::None) {
      completion = [onFirst, onSecond](Reason reason) {
        if (reason == Reason::FirstOutcome && onFirst) onFirst();
        if (reason == Reason::SecondOutcome && onSecond) onSecond();
      };
    }
    const bool withReason = op.adapter == Adapter::WithReason;
    TimerId* id = nullptr;
    if (slot.kind == TimerKind::Duration) {
      Duration duration(op.amount);
      if (op.when == When::Latest) duration = Duration::max();
      if (op.when == When::Earliest) duration = Duration::min();
      id = withReason ? slot.duration->StartWithReason(duration, completion)
                      : slot.duration->Start(duration, onFirst, onSecond);
    } else {
      TimePoint deadline = Deadline(slot.kind, op.amount);
      if (op.when == When::Latest) deadline = TimePoint::max();
      if (op.when == When::Earliest) deadline = TimePoint::min();
      id = withReason ? slot.deadline->StartWithReason(deadline, completion)
                      : slot.deadline->Start(deadline, onFirst, onSecond);
    }
    return id;
  }

  // The clock's reading plus `offset`; any time once the factory is gone.
  TimePoint Deadline(TimerKind kind, std::int64_t offset) {
    std::int64_t now = 0;
    if (factoryAlive_) {
      const TimePoint reading = kind == TimerKind::SystemDeadline ? target_.System().Now()
                                : kind == TimerKind::UserDeadline ? target_.User()->Now()
                                                                  : target_.Steady().Now();
      now = reading.time_since_epoch().count();
    }
    return TimePoint(Duration(Quorin::Detail::SaturatingAdd(now, offset)));
  }

  // "id ok", or what is wrong with the id of a start just made: null, or
  // equal to that of a start still pending (one of the neighbour's, or one
  // of ours with both callbacks whose completion has not been seen).
  std::string Check(TimerId* id, int start) {
    if (id == nullptr) return "null id";
    for (std::size_t i = 0; i < neighbourIds_.size(); ++i) {
      if (neighbourIds_[i] == id)
        return "id of " + NeighbourStartName(static_cast<std::int64_t>(i));
    }
    std::map<int, TimerId*> ids;
    {
      const std::lock_guard<std::recursive_mutex> lock(mutex_);
      ids = ids_;
    }
    for (const auto& [label, other] : ids) {
      if (other == id && label != start && bothCallbacks_.count(label) != 0 &&
          !recorder_.Seen(label)) {
        return "id of pending s" + std::to_string(label);
      }
    }
    return "id ok";
  }

  void SetUpNeighbour() {
    for (const bool sameLibrary : {true, false}) {
      std::shared_ptr<IDurationTimer> timer =
          target_.CreateNeighbour(sameLibrary).CreateDurationTimer();
      for (int i = 0; i < kNeighbourStarts; ++i) {
        neighbourIds_.push_back(timer->Start(Duration::max(), nullptr, nullptr));
      }
      neighbourTimers_.push_back(std::move(timer));
    }
  }

  Step TearDown() {
    const std::size_t before = recorder_.Count();
    DestroyFactory();
    std::vector<int> timers;
    {
      const std::lock_guard<std::recursive_mutex> lock(mutex_);
      for (const auto& slot : timers_) timers.push_back(slot.first);
    }
    for (const int timer : timers) DestroyTimer(timer);
    Step step;
    step.events = recorder_.Since(before);
    if (!neighbourTimers_.empty()) {
      neighbourTimers_.clear();
      target_.DestroyNeighbours();
      step.result = churn_->Problem();
    }
    return step;
  }

  Target& target_;
  RunOptions options_;
  const std::thread::id caller_;
  Factory* factory_ = nullptr;  // valid while factoryAlive_
  std::atomic<int> teardowns_{0};
  std::atomic<bool> factoryAlive_{false};  // a callback on a worker may destroy it
  Recorder recorder_;
  // Guards timers_, ids_ and owners_, which callbacks use, and is held
  // while a timer is used, so that no callback destroys it meanwhile. Never
  // held while a timer or factory is destroyed: the destructor may wait for
  // a callback that takes it. Recursive: the test double runs callbacks, and
  // a faulty factory may run any callback, within the calls made under it.
  std::recursive_mutex mutex_;
  std::map<int, TimerSlot> timers_;
  std::map<int, TimerId*> ids_;
  std::set<int> bothCallbacks_;
  std::map<int, int> owners_;                                     // start -> timer  // starts whose
                                                                  // every completion is recorded
  std::vector<std::shared_ptr<IDurationTimer>> neighbourTimers_;  // same library first
  std::vector<TimerId*> neighbourIds_;
  // How often each start of the neighbour's churn completed. Shared with its
  // callbacks, which may run after the runner is gone.
  struct ChurnLog {
    std::size_t Add() {
      const std::lock_guard<std::mutex> lock(mutex);
      counts.push_back(0);
      return counts.size() - 1;
    }
    void Completed(std::size_t index) {
      const std::lock_guard<std::mutex> lock(mutex);
      ++counts[index];
    }
    // "" when each completed exactly once.
    std::string Problem() {
      const std::lock_guard<std::mutex> lock(mutex);
      for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] != 1) {
          return "neighbour's churn start " + std::to_string(i + 1) + " completed " +
                 std::to_string(counts[i]) + " times";
        }
      }
      return "";
    }
    std::mutex mutex;
    std::vector<int> counts;
  };
  std::shared_ptr<ChurnLog> churn_ = std::make_shared<ChurnLog>();
  int racedTeardown_ = 0;  // the number of this step's teardown raced by Cancels, if any
};

}  // namespace

Trace Run(Target& target, const Sequence& sequence, const Trace& expected,
          const RunOptions& options) {
  return SequenceRunner(target, options).Run(sequence, expected);
}

}  // namespace Quorin::Time::ModelTest
