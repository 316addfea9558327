/*
 * Replays a sequence against plain data instead of real timers and threads, and records what each
 * operation returns and which callbacks it runs. Predict makes a new Model per call, and Run opens
 * one Step per operation, points step_ at it and lets Perform change the state. Starts enter
 * through Make, and their completions go through Emit, reached from DeliverRounds, from
 * CompleteAll or from Make itself once the factory is gone. Emit also carries out a callback's
 * action, so it can call back into Make, Cancel and CompleteAll while a delivery round is still
 * running. Every completion must therefore leave the state consistent before its action runs.
 */
#include "TimerModel.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "core/Saturating.h"

namespace Quorin::Time::ModelTest {

namespace {

using Reason = ITimer::FinishReason;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Real has no reading of its own: Reading gives 0 for it, and Make picks a due time of 0 (due now)
// or kMax (never due) to match.
enum class Clock { Steady, System, User, Real };
// Cancelled means that the start waits in queue_ for its SecondOutcome. Done is final, and nothing
// leaves it.
enum class State { Pending, Cancelled, Done };

struct StartState {
  int timer = 0;
  Clock clock = Clock::Steady;
  std::int64_t due = 0;
  int order = 0;  // position in start order
  State state = State::Pending;
  Callbacks callbacks = Callbacks::Both;
  Op op;  // the Start, for the action of its first callback
};

// Operations that need the factory itself (not only a timer of it).
bool NeedsFactory(OpType type) {
  // Start, Cancel, IsPending and DestroyTimer are absent because a timer may outlive its factory
  // and still be used.
  return type == OpType::CreateTimer || type == OpType::Advance || type == OpType::MoveSteady ||
         type == OpType::MoveSystem || type == OpType::MoveUser || type == OpType::Deliver ||
         type == OpType::DestroyFactory || type == OpType::FactoryCancel ||
         type == OpType::FactoryIsPending || type == OpType::PendingCount;
}

// A start may have only one of the two callbacks; for the other outcome it still completes, and
// Emit lists it as silent.
bool Runs(Callbacks callbacks, Reason reason) {
  if (callbacks == Callbacks::Both) return true;
  if (reason == Reason::FirstOutcome) return callbacks == Callbacks::FirstOnly;
  return callbacks == Callbacks::SecondOnly;
}

class Model {
 public:
  explicit Model(const ModelOptions& options) : options_(options) {}

  Trace Run(const Sequence& sequence) {
    Trace trace;
    for (const Op& op : sequence) {
      trace.emplace_back();
      // Set again after each emplace_back, because growth of the vector may move the earlier steps
      // and leave the old pointer dangling.
      step_ = &trace.back();
      Perform(op);
      // Checked after the operation, which may itself have destroyed the factory; from then on no
      // worker is left to deliver.
      if (options_.worker && factory_) DeliverRounds();
    }
    trace.emplace_back();
    step_ = &trace.back();
    // The final teardown counts as running on the caller's thread, even when a worker made the
    // deliveries.
    if (factory_) DestroyFactory();
    return trace;
  }

 private:
  void Perform(const Op& op) {
    const bool needsTimer = op.type == OpType::Start || op.type == OpType::Cancel ||
                            op.type == OpType::IsPending || op.type == OpType::CancelNeighbourId ||
                            op.type == OpType::DestroyTimer;
    if (needsTimer && timers_.count(op.timer) == 0) {
      step_->result = kNoSuchTimer;  // a callback destroyed it
      return;
    }
    if (NeedsFactory(op.type) && !factory_) {
      step_->result = kNoFactory;  // a callback destroyed it
      return;
    }
    switch (op.type) {
      case OpType::CreateTimer:
        timers_[op.timer] = op.kind;
        break;
      case OpType::Start:
        Start(op);
        break;
      case OpType::Cancel:
        step_->result = Cancel(op.timer, op.start) ? "true" : "false";
        break;
      case OpType::IsPending:
        step_->result = Pending(op.timer, op.start) ? "true" : "false";
        break;
      case OpType::CancelNeighbourId:
      case OpType::NeighbourCancels:
        // No timer of one factory knows another factory's starts.
        step_->result = "false";
        break;
      case OpType::Advance:
        // Both clocks move before any round runs, so starts on either one are compared at the same
        // moment. The user clock stays put; only MoveUser changes it.
        steady_ += op.amount;
        system_ += op.amount;
        Delivered(DeliverRounds());
        break;
      case OpType::MoveSteady:
        steady_ += op.amount;
        break;
      case OpType::MoveSystem:
        system_ += op.amount;
        break;
      case OpType::MoveUser:
        user_ += op.amount;
        break;
      case OpType::FactoryCancel:
        // The factory knows every start of its own, whichever timer made it.
        step_->result = Cancel(TimerOf(op.start), op.start) ? "true" : "false";
        break;
      case OpType::FactoryIsPending:
        step_->result = Pending(TimerOf(op.start), op.start) ? "true" : "false";
        break;
      case OpType::PendingCount: {
        std::size_t pending = 0;
        // Cancelled starts still waiting for their SecondOutcome are not counted.
        for (const auto& entry : starts_) pending += entry.second.state == State::Pending ? 1 : 0;
        step_->result = std::to_string(pending);
        break;
      }
      case OpType::Deliver:
        Delivered(DeliverRounds());
        break;
      case OpType::DestroyTimer:
        DestroyTimer(op.timer, true);
        break;
      case OpType::DestroyFactory:
        // Cancels racing it change nothing: each start completes once, with
        // SecondOutcome, whichever call takes it.
        DestroyFactory();
        break;
      case OpType::NeighbourChurn:
        // Each of the neighbour's starts completed once when it is
        // destroyed; the teardown's step says otherwise.
        break;
    }
  }

  void Start(const Op& op) {
    // Set here and not in Make, because a callback's action also calls Make and must not overwrite
    // the result of the operation that delivered it.
    step_->result = "id ok";
    Make(op);
  }

  void Make(const Op& op) {
    StartState start;
    start.timer = op.timer;
    start.callbacks = op.callbacks;
    start.op = op;
    // Starts made by callbacks are numbered too, so ties follow the order in which starts were
    // really made, not their labels.
    start.order = ++started_;
    if (!factory_) {
      start.state = State::Done;
      // Stored before Emit, which looks the start up by its label.
      starts_[op.start] = start;
      Emit(op.start, Reason::SecondOutcome, true);
      return;
    }
    const TimerKind kind = timers_.at(op.timer);
    if (kind == TimerKind::Duration && options_.realTimeDurations) {
      const bool now = op.when == When::Earliest || (op.when == When::Relative && op.amount <= 0);
      start.clock = Clock::Real;
      start.due = now ? 0 : kMax;
    } else {
      start.clock = kind == TimerKind::SystemDeadline ? Clock::System
                    : kind == TimerKind::UserDeadline ? Clock::User
                                                      : Clock::Steady;
      const std::int64_t base = Reading(start.clock);
      std::int64_t amount = op.amount;
      if (op.when == When::Latest) amount = kMax;
      if (op.when == When::Earliest) amount = kMin;
      // A duration counts from the steady reading (saturating); a deadline
      // given as TimePoint::max() or min() is that time point itself.
      if (kind == TimerKind::Duration || op.when == When::Relative) {
        // Saturating keeps extreme amounts ordered: a reading of 5 plus kMax stays at kMax instead
        // of wrapping to a time in the past.
        start.due = Quorin::Detail::SaturatingAdd(base, amount);
      } else {
        start.due = amount;
      }
    }
    starts_[op.start] = start;
  }

  // The timer that made `start`, 0 if none did.
  int TimerOf(int start) const {
    const auto it = starts_.find(start);
    return it == starts_.end() ? 0 : it->second.timer;
  }

  StartState* Find(int timer, int start) {
    const auto it = starts_.find(start);
    // A start made by another timer counts as unknown, so one timer can neither cancel nor query
    // another's starts.
    if (it == starts_.end() || it->second.timer != timer) return nullptr;
    return &it->second;
  }

  bool Pending(int timer, int start) {
    const StartState* found = Find(timer, start);
    return found != nullptr && found->state == State::Pending;
  }

  bool Cancel(int timer, int start) {
    StartState* found = Find(timer, start);
    if (found == nullptr || found->state != State::Pending) return false;
    // The state changes at once, so a second Cancel returns false and a round in progress skips
    // the start; only the callback waits in the queue.
    found->state = State::Cancelled;
    queue_.push_back(start);
    return true;
  }

  std::int64_t Reading(Clock clock) const {
    switch (clock) {
      case Clock::Steady:
        return steady_;
      case Clock::System:
        return system_;
      case Clock::User:
        return user_;
      case Clock::Real:
        break;
    }
    return 0;
  }

  void Delivered(std::size_t completions) {
    if (options_.countsDeliveries) step_->result = DeliveryResult(completions);
  }

  // Runs delivery rounds until one finds nothing; returns how many
  // completions they ran.
  std::size_t DeliverRounds() {
    const bool onCaller = !options_.worker;
    std::size_t completions = 0;
    for (;;) {
      std::vector<int> queued;
      // Taking the whole queue leaves queue_ empty for the cancels made during this round, whose
      // SecondOutcomes then wait for the next one.
      queued.swap(queue_);
      for (const int label : queued) {
        starts_.at(label).state = State::Done;
        ++completions;
        Emit(label, Reason::SecondOutcome, onCaller);
      }
      struct Due {
        int label;
        std::uint64_t lateness;
        int order;
      };
      std::vector<Due> due;
      // The due starts are collected before any first callback runs. A start made by one of those
      // callbacks is thus left for the next round, even if it is already past due.
      for (const auto& [label, start] : starts_) {
        const std::int64_t reading = Reading(start.clock);
        if (start.state != State::Pending || reading < start.due) continue;
        // Exact: the difference is non-negative and below 2^64.
        const std::uint64_t lateness =
            static_cast<std::uint64_t>(reading) - static_cast<std::uint64_t>(start.due);
        due.push_back(Due{label, lateness, start.order});
      }
      // The start order is unique, so no two entries compare equal and the unstable sort still
      // gives one fixed result.
      std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        return a.lateness != b.lateness ? a.lateness > b.lateness : a.order < b.order;
      });
      for (const Due& next : due) {
        StartState& start = starts_.at(next.label);
        if (start.state != State::Pending) continue;  // cancelled earlier in this round
        // Marked before the callback runs: if its action cancels this same start, Cancel returns
        // false, and if it destroys the timer, the teardown does not complete the start again.
        start.state = State::Done;
        ++completions;
        Emit(next.label, Reason::FirstOutcome, onCaller);
      }
      // A round that did anything may have led to new cancels or starts, so another one follows.
      // After a callback destroys the factory the remaining due starts are Done, and the next
      // round ends the loop.
      if (queued.empty() && due.empty()) return completions;
    }
  }

  // Runs the start's callback for `reason`, if it has one, with its action.
  void Emit(int label, Reason reason, bool onCaller) {
    const StartState start = starts_.at(label);
    if (!Runs(start.callbacks, reason)) {
      step_->silent.push_back(label);
      // No callback ran, so the start's action is not carried out either.
      return;
    }
    Event event;
    event.start = label;
    event.reason = reason;
    event.onCaller = onCaller;
    event.teardown = teardown_;
    const Op& op = start.op;
    // Only a first callback acts. Because a SecondOutcome changes nothing else, the loops over
    // queued and queue_ can emit one without their lists changing under them.
    if (reason == Reason::FirstOutcome && op.action == Action::DestroyFactory) {
      CompleteAll(0, onCaller);
      factory_ = false;
      event.action = kFactoryDestroyedAction;
    } else if (reason == Reason::FirstOutcome && op.action != Action::None) {
      if (timers_.count(op.actionTimer) == 0) {
        event.action = MissingTimerAction(op.actionTimer);
      } else if (op.action == Action::Destroy) {
        DestroyTimer(op.actionTimer, onCaller);
        event.action = DestroyAction(op.actionTimer);
      } else if (op.action == Action::Cancel) {
        // A start not made yet is passed as 0, which CancelAction prints as null and Cancel
        // answers with false.
        const int target = starts_.count(op.actionStart) != 0 ? op.actionStart : 0;
        event.action = CancelAction(op.actionTimer, target, Cancel(op.actionTimer, target));
      } else {
        Make(StartMadeBy(op));
        event.action = StartAction(op.actionTimer, op.actionStart);
      }
    }
    // Added after the action, so completions from a teardown inside this callback stand before it
    // in the step.
    step_->events.push_back(event);
  }

  // Completes every cancelled or pending start of `timer` (0: of every
  // timer) with SecondOutcome, as one teardown, on the destroying thread.
  void CompleteAll(int timer, bool onCaller) {
    // The number is put back at the end, so events after a teardown inside a callback are not
    // taken for part of it.
    const int outer = teardown_;
    teardown_ = ++teardowns_;
    std::vector<int> queued;
    for (const int label : queue_) {
      if (timer == 0 || starts_.at(label).timer == timer) {
        Emit(label, Reason::SecondOutcome, onCaller);
        starts_.at(label).state = State::Done;
      } else {
        // Starts of other timers stay queued in their Cancel order.
        queued.push_back(label);
      }
    }
    queue_.swap(queued);
    for (auto& [label, start] : starts_) {
      if (start.state != State::Pending || (timer != 0 && start.timer != timer)) continue;
      start.state = State::Done;
      Emit(label, Reason::SecondOutcome, onCaller);
    }
    teardown_ = outer;
  }

  void DestroyTimer(int timer, bool onCaller) {
    CompleteAll(timer, onCaller);
    // Only the timer goes: its starts stay in starts_ as Done, so the factory's queries about them
    // still find an entry and answer false.
    timers_.erase(timer);
  }

  void DestroyFactory() {
    CompleteAll(0, true);
    // timers_ is left alone, so a later Start on a surviving timer reaches Make and completes
    // there at once.
    factory_ = false;
  }

  ModelOptions options_;
  Step* step_ = nullptr;
  // The timers that still exist, by number, with the kind that chooses the clock in Make.
  std::map<int, TimerKind> timers_;
  // Entries are not erased, so a finished start keeps its timer and its Done state.
  std::map<int, StartState> starts_;
  std::vector<int> queue_;  // cancelled starts, in Cancel order
  std::int64_t steady_ = kSteadyStartUs;
  std::int64_t system_ = kSystemStartUs;
  std::int64_t user_ = kUserStartUs;
  int started_ = 0;
  int teardown_ = 0;   // the number of the teardown running now, 0 if none
  int teardowns_ = 0;  // how many have begun
  bool factory_ = true;
};

}  // namespace

Trace Predict(const Sequence& sequence, const ModelOptions& options) {
  return Model(options).Run(sequence);
}

}  // namespace Quorin::Time::ModelTest
