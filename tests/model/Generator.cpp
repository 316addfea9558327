/*
 * Builds a random but repeatable sequence of timer operations from a seed. Builder draws one
 * weighted operation after another until the requested length is reached or nothing is left to act
 * on. Alongside, it keeps a shadow of the live timers, the starts made and three clocks, which
 * lets it aim clock steps at due times and choose which ids to pass. All draws share one generator
 * state, so adding, dropping or reordering a draw changes what follows, and a seed repeats its
 * sequence only with the same options.
 */
#include "Generator.h"

#include <limits>
#include <vector>

namespace Quorin::Time::ModelTest {

namespace {

constexpr std::int64_t kUnit = 100;                 // us
constexpr std::int64_t kFarUs = 1'000'000'000'000;  // about 11.6 days

// SplitMix64: small, fast, and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // Integer arithmetic that wraps modulo 2^64, so a seed gives the same numbers on each platform;
  // the standard library's distributions do not promise that.
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
  }
  // A value in [0, n); n > 0.
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
  bool Percent(int p) { return Below(100) < p; }
  // The vector must not be empty, or Below would divide by zero. Callers check first, or rely on
  // Next having found a live timer.
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(Below(static_cast<int>(from.size())))];
  }

 private:
  std::uint64_t state_;
};

struct ShadowTimer {
  int label;
  TimerKind kind;
};

// Entries are never removed, so starts that have completed, been cancelled or lost their timer can
// still be picked as targets.
struct ShadowStart {
  int label;
  int timer;
  TimerKind kind;
  std::int64_t due;  // on its timer's clock; kNever when not reachable
};

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

class Builder {
 public:
  Builder(std::uint64_t seed, const GeneratorOptions& options) : random_(seed), options_(options) {}

  // A clock move may append a Deliver as well, so the result can be one operation longer than
  // options_.length.
  Sequence Build() {
    while (static_cast<int>(sequence_.size()) < options_.length && !done_) Next();
    return sequence_;
  }

 private:
  void Next() {
    // Without this, AnyTimer could pick from an empty list. It also makes CreateTimer the first
    // operation.
    if (timers_.empty()) {
      if (!factory_) {
        done_ = true;  // nothing left to act on
        return;
      }
      CreateTimer();
      return;
    }
    struct Choice {
      int weight;
      void (Builder::*make)();
    };
    const bool manualTime = !options_.realTime;
    // With length 40, a DestroyFactory operation is possible only once 21 operations are in place;
    // a callback's action may be chosen earlier.
    const bool late = static_cast<int>(sequence_.size()) > options_.length / 2;
    const std::vector<Choice> choices = {
        {factory_ && timers_.size() < 4 ? 6 : 0, &Builder::CreateTimer},
        {28, &Builder::Start},
        {14, &Builder::Cancel},
        {6, &Builder::IsPending},
        {options_.neighbour ? 2 : 0, &Builder::CancelNeighbourId},
        {options_.neighbour ? 2 : 0, &Builder::NeighbourCancels},
        {options_.neighbour ? 3 : 0, &Builder::NeighbourChurn},
        {factory_ && manualTime ? 10 : 0, &Builder::Advance},
        {factory_ ? 6 : 0, &Builder::MoveSteady},
        {factory_ ? 6 : 0, &Builder::MoveSystem},
        {factory_ ? 3 : 0, &Builder::MoveUser},
        {factory_ && options_.doubleCalls ? 4 : 0, &Builder::FactoryCancel},
        {factory_ && options_.doubleCalls ? 2 : 0, &Builder::FactoryIsPending},
        {factory_ && options_.doubleCalls ? 2 : 0, &Builder::PendingCount},
        {factory_ && manualTime ? 5 : 0, &Builder::Deliver},
        {options_.teardown ? 3 : 0, &Builder::DestroyTimer},
        {options_.teardown && factory_ && late ? 1 : 0, &Builder::DestroyFactory},
    };
    int total = 0;
    for (const Choice& choice : choices) total += choice.weight;
    // The total is at least 48, from Start, Cancel and IsPending, so Below never gets 0. Each miss
    // subtracts the weight passed: with CreateTimer at 6, a draw of 36 becomes 30, then 2 after
    // Start's 28, and lands in Cancel's 14.
    int draw = random_.Below(total);
    for (const Choice& choice : choices) {
      if (draw < choice.weight) {
        (this->*choice.make)();
        return;
      }
      draw -= choice.weight;
    }
  }

  void Add(const Op& op) { sequence_.push_back(op); }

  // Duration timers share the steady clock here. Step compares the addresses of the results, so
  // this must return the members themselves, not copies.
  std::int64_t& ClockOf(TimerKind kind) {
    if (kind == TimerKind::SystemDeadline) return system_;
    if (kind == TimerKind::UserDeadline) return user_;
    return steady_;
  }

  const ShadowTimer& AnyTimer() { return random_.Pick(timers_); }

  // A start's label to pass to Cancel or IsPending on `timer`: one of its
  // own, any start, or 0 (a null id).
  int Target(int timer) {
    std::vector<int> own;
    for (const ShadowStart& start : starts_) {
      if (start.timer == timer) own.push_back(start.label);
    }
    // Normally 12 in 100 give the null id, 48 one of the timer's own starts and 40 any start. A
    // timer with no starts falls through to the last case and gets another timer's.
    const int draw = random_.Below(100);
    if (draw < 12 || starts_.empty()) return 0;
    if (draw < 60 && !own.empty()) return random_.Pick(own);
    return random_.Pick(starts_).label;
  }

  void CreateTimer() {
    Op op{OpType::CreateTimer};
    op.timer = ++timerLabels_;
    op.kind = static_cast<TimerKind>(random_.Below(4));
    timers_.push_back(ShadowTimer{op.timer, op.kind});
    Add(op);
  }

  std::int64_t Offset() {
    // Gives -300 to 1000 us in steps of 100. The extra 0 to 99 us takes some off that grid but
    // cannot make a past offset due now: -100 becomes -1 at most.
    std::int64_t offset = (random_.Below(14) - 3) * kUnit;
    if (random_.Percent(15)) offset += random_.Below(static_cast<int>(kUnit));
    return offset;
  }

  void Start() {
    const ShadowTimer timer = AnyTimer();
    Op op{OpType::Start};
    op.timer = timer.label;
    op.start = ++startLabels_;
    op.adapter = random_.Percent(30) ? Adapter::WithReason : Adapter::TwoCallbacks;
    if (op.adapter == Adapter::WithReason) {
      op.callbacks =
          options_.emptyCompletions && random_.Percent(12) ? Callbacks::None : Callbacks::Both;
    } else {
      const int draw = random_.Below(100);
      op.callbacks = draw < 80   ? Callbacks::Both
                     : draw < 87 ? Callbacks::FirstOnly
                     : draw < 94 ? Callbacks::SecondOnly
                                 : Callbacks::None;
    }
    const int when = random_.Below(100);
    op.when = when < 5 ? When::Latest : when < 10 ? When::Earliest : When::Relative;
    op.amount = Amount(timer.kind, Offset());
    std::int64_t due = kNever;
    // Latest, Earliest, starts made after the factory is gone and durations on real time keep
    // kNever, so Step does not aim at them.
    if (factory_ && op.when == When::Relative &&
        !(timer.kind == TimerKind::Duration && options_.realTime)) {
      due = ClockOf(timer.kind) + op.amount;
    }
    // Comes before this start enters starts_, so its callback cannot pick its own start to cancel.
    // A start made by the callback has the higher label but the earlier place: 8 is stored before
    // 7.
    if (options_.callbackActions && random_.Percent(20)) AddAction(op);
    starts_.push_back(ShadowStart{op.start, timer.label, timer.kind, due});
    Add(op);
  }

  // For real time, a duration that is not certainly past is made far.
  std::int64_t Amount(TimerKind kind, std::int64_t amount) {
    // An amount of 300 becomes kFarUs or -300, so the real time a run takes does not decide
    // whether the start is due.
    if (kind != TimerKind::Duration || !options_.realTime || amount <= 0) return amount;
    return random_.Percent(50) ? kFarUs : -amount;
  }

  // Destroying from a callback leaves timers_ and factory_ as they are, since whether and when the
  // callback runs is not tracked here. With teardown off, draws below 20 go to Cancel, or to Start
  // while there are no starts.
  void AddAction(Op& op) {
    const int draw = random_.Below(100);
    if (draw < 15 && options_.teardown) {
      op.action = Action::Destroy;
      op.actionTimer = random_.Percent(50) ? op.timer : AnyTimer().label;
      return;
    }
    if (draw < 20 && options_.teardown) {
      op.action = Action::DestroyFactory;
      return;
    }
    if (!starts_.empty() && draw < 60) {
      // Most often a start due about the same time, of its own timer.
      const std::size_t recent = starts_.size() - std::min<std::size_t>(starts_.size(), 5);
      // With 12 starts, recent is 7 and the draw covers indexes 7 to 11.
      const ShadowStart& target = starts_[recent + static_cast<std::size_t>(random_.Below(
                                                       static_cast<int>(starts_.size() - recent)))];
      op.action = Action::Cancel;
      op.actionStart = target.label;
      op.actionTimer = random_.Percent(75) ? target.timer : AnyTimer().label;
      return;
    }
    // Its due time is not known here: it counts from when the callback runs.
    const ShadowTimer& timer = AnyTimer();
    op.action = Action::Start;
    op.actionTimer = timer.label;
    op.actionStart = ++startLabels_;
    op.actionAmount = (random_.Below(5) - 2) * kUnit;
    // On real time, a duration made by a callback is never due: one due at
    // once would share the next round with starts on the manual clocks, and
    // its lateness grows with real time.
    if (timer.kind == TimerKind::Duration && options_.realTime) op.actionAmount = kFarUs;
    starts_.push_back(ShadowStart{op.actionStart, timer.label, timer.kind, kNever});
  }

  void Cancel() {
    Op op{OpType::Cancel};
    op.timer = AnyTimer().label;
    op.start = Target(op.timer);
    Add(op);
  }

  void IsPending() {
    Op op{OpType::IsPending};
    op.timer = AnyTimer().label;
    op.start = Target(op.timer);
    Add(op);
  }

  void CancelNeighbourId() {
    Op op{OpType::CancelNeighbourId};
    op.timer = AnyTimer().label;
    op.amount = random_.Below(2 * kNeighbourStarts);
    Add(op);
  }

  void NeighbourCancels() {
    Op op{OpType::NeighbourCancels};
    op.amount = random_.Below(2);
    op.start = starts_.empty() ? 0 : random_.Pick(starts_).label;
    Add(op);
  }

  // A forward step for `kind`'s clock: often exactly onto a start's due time.
  std::int64_t Step(TimerKind kind) {
    const std::int64_t now = ClockOf(kind);
    std::vector<std::int64_t> ahead;
    for (const ShadowStart& start : starts_) {
      const bool sameClock = &ClockOf(start.kind) == &ClockOf(kind);
      // Starts already due are left out, so a step is never negative. One due 137 us ahead offers
      // a step of exactly 137.
      if (sameClock && start.due != kNever && start.due > now) ahead.push_back(start.due - now);
    }
    if (!ahead.empty() && random_.Percent(50)) return random_.Pick(ahead);
    return random_.Below(6) * kUnit;
  }

  void Advance() {
    Op op{OpType::Advance};
    op.amount =
        random_.Percent(50) ? Step(TimerKind::SteadyDeadline) : Step(TimerKind::SystemDeadline);
    // Both clocks move together while the user clock stands still, so a step aimed at a due time
    // on one can pass due times on the other.
    steady_ += op.amount;
    system_ += op.amount;
    Add(op);
  }

  void MoveSteady() {
    Op op{OpType::MoveSteady};
    op.amount = Step(TimerKind::SteadyDeadline);
    steady_ += op.amount;
    Add(op);
    if (!options_.realTime && random_.Percent(50)) Deliver();
  }

  void MoveSystem() {
    Op op{OpType::MoveSystem};
    // The only backward move, by 100 to 500 us. Stored due times stay, so a start already reached
    // can lie ahead again and be aimed at once more.
    op.amount =
        random_.Percent(35) ? -(1 + random_.Below(5)) * kUnit : Step(TimerKind::SystemDeadline);
    system_ += op.amount;
    Add(op);
    if (!options_.realTime && random_.Percent(50)) Deliver();
  }

  void MoveUser() {
    Op op{OpType::MoveUser};
    op.amount = Step(TimerKind::UserDeadline);
    user_ += op.amount;
    Add(op);
    if (!options_.realTime && random_.Percent(50)) Deliver();
  }

  // Any start's id, or null: its own factory knows each, whichever timer
  // made it, until it completes.
  void FactoryCancel() {
    Op op{OpType::FactoryCancel};
    op.start = starts_.empty() || random_.Percent(10) ? 0 : random_.Pick(starts_).label;
    Add(op);
  }

  void FactoryIsPending() {
    Op op{OpType::FactoryIsPending};
    op.start = starts_.empty() || random_.Percent(10) ? 0 : random_.Pick(starts_).label;
    Add(op);
  }

  void PendingCount() { Add(Op{OpType::PendingCount}); }

  void Deliver() {
    Op op{OpType::Deliver};
    op.amount = random_.Below(2);
    Add(op);
  }

  void DestroyTimer() {
    const std::size_t index =
        static_cast<std::size_t>(random_.Below(static_cast<int>(timers_.size())));
    Op op{OpType::DestroyTimer};
    op.timer = timers_[index].label;
    timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(index));
    Add(op);
  }

  void DestroyFactory() {
    // The weights that need factory_ are 0 from here on. Timers still alive keep taking Start,
    // Cancel and IsPending; once they are all destroyed, Next ends the sequence.
    factory_ = false;
    Op op{OpType::DestroyFactory};
    op.amount = options_.racingTeardown && random_.Percent(50) ? 1 : 0;  // Cancels racing it
    Add(op);
  }

  void NeighbourChurn() {
    Op op{OpType::NeighbourChurn};
    op.amount = 1 + random_.Below(8);
    Add(op);
  }

  Random random_;
  GeneratorOptions options_;
  Sequence sequence_;
  std::vector<ShadowTimer> timers_;
  std::vector<ShadowStart> starts_;
  std::int64_t steady_ = kSteadyStartUs;
  std::int64_t system_ = kSystemStartUs;
  std::int64_t user_ = kUserStartUs;
  int timerLabels_ = 0;
  int startLabels_ = 0;
  bool factory_ = true;
  bool done_ = false;
};

}  // namespace

Sequence Generate(std::uint64_t seed, const GeneratorOptions& options) {
  return Builder(seed, options).Build();
}

}  // namespace Quorin::Time::ModelTest
