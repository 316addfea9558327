/*
 * Cleans up, renumbers and prints sequences of timer operations. The functions keep no state
 * between calls and leave their input unchanged: Normalize and Relabel return new sequences,
 * Describe returns text. Normalize walks the operations once, tracking which timers and whether
 * the factory still exist. Relabel first collects the labels of everything created or started,
 * then rewrites each operation through those maps. Describe looks up timer kinds and starts in the
 * whole sequence, since a single operation does not carry them.
 */
#include "Sequence.h"

#include <map>
#include <set>
#include <sstream>

namespace Quorin::Time::ModelTest {

namespace {

// The first match wins. The pointer refers into `sequence`, so it holds only while that vector is
// neither changed nor destroyed; null means no CreateTimer has this label.
const Op* Creation(const Sequence& sequence, int timer) {
  for (const Op& op : sequence) {
    if (op.type == OpType::CreateTimer && op.timer == timer) return &op;
  }
  return nullptr;
}

// A start made by a first callback counts too, whether or not that callback would run. Position is
// not checked, so a start that comes later in the sequence is also found.
bool Started(const Sequence& sequence, int start) {
  for (const Op& op : sequence) {
    if (op.type == OpType::Start && op.start == start) return true;
    if (op.type == OpType::Start && op.action == Action::Start && op.actionStart == start) {
      return true;
    }
  }
  return false;
}

// Falls back to Duration when the creation is absent, so a sequence that was not normalized can
// still be printed.
TimerKind KindOf(const Sequence& sequence, int timer) {
  const Op* creation = Creation(sequence, timer);
  return creation != nullptr ? creation->kind : TimerKind::Duration;
}

std::string TimerName(int timer) {
  return "t" + std::to_string(timer);
}

// "s3", or "null" for no start (or one whose Start is not in the sequence).
std::string IdName(const Sequence& sequence, int start) {
  if (start == 0 || !Started(sequence, start)) return "null";
  return "s" + std::to_string(start);
}

// Only the plus is added here, as to_string writes the minus itself: 300 gives "+300us", -5 gives
// "-5us" and 0 gives "+0us".
std::string Signed(std::int64_t us) {
  return (us >= 0 ? "+" : "") + std::to_string(us) + "us";
}

std::string Time(const Op& op, TimerKind kind) {
  const bool duration = kind == TimerKind::Duration;
  switch (op.when) {
    case When::Latest:
      return duration ? "Duration::max()" : "TimePoint::max()";
    case When::Earliest:
      return duration ? "Duration::min()" : "TimePoint::min()";
    case When::Relative:
      break;
  }
  // For an amount of -5, a duration timer prints "-5us" and a deadline timer "now-5us".
  return duration ? std::to_string(op.amount) + "us" : "now" + Signed(op.amount);
}

std::string CallbackNote(const Op& op) {
  if (op.adapter == Adapter::WithReason) {
    return op.callbacks == Callbacks::None ? "StartWithReason, empty completion"
                                           : "StartWithReason";
  }
  switch (op.callbacks) {
    case Callbacks::Both:
      return "two callbacks";
    case Callbacks::FirstOnly:
      return "first callback only";
    case Callbacks::SecondOnly:
      return "second callback only";
    case Callbacks::None:
      return "two empty callbacks";
  }
  return "";
}

const char* KindName(TimerKind kind) {
  switch (kind) {
    case TimerKind::Duration:
      return "CreateDurationTimer()";
    case TimerKind::SteadyDeadline:
      return "CreateSteadyDeadlineTimer()";
    case TimerKind::SystemDeadline:
      return "CreateSystemDeadlineTimer()";
    case TimerKind::UserDeadline:
      return "CreateDeadlineTimer(the test's own clock)";
  }
  return "";
}

}  // namespace

std::string NeighbourStartName(std::int64_t index) {
  // Indices wrap over both neighbours' starts, six in all. Index 4 stays 4, which is not below 3
  // and so is the other library's, and 4 % 3 + 1 names its start 2; index 6 wraps to the same
  // library's start 1.
  const std::int64_t wrapped = index % (2 * kNeighbourStarts);
  return std::string(wrapped < kNeighbourStarts ? "the same library's" : "the other library's") +
         " neighbour factory's start " + std::to_string(wrapped % kNeighbourStarts + 1);
}

Op StartMadeBy(const Op& op) {
  // The fields not set below rely on Op's default member initializers, so changing a default there
  // changes what callbacks start.
  Op made{OpType::Start};
  made.timer = op.actionTimer;
  made.start = op.actionStart;
  made.amount = op.actionAmount;
  return made;
}

Sequence Normalize(const Sequence& sequence) {
  Sequence kept;
  std::set<int> alive;
  bool factory = true;
  const auto usable = [&](int timer) { return alive.count(timer) != 0; };
  for (const Op& op : sequence) {
    bool keep = true;
    switch (op.type) {
      case OpType::CreateTimer:
        // `factory` is tested first so that a creation dropped for lack of a factory does not mark
        // its timer as alive. The insert fails for a label already alive; after a DestroyTimer the
        // label can be created again.
        keep = factory && alive.insert(op.timer).second;
        break;
      case OpType::Start:
      case OpType::Cancel:
      case OpType::IsPending:
      case OpType::CancelNeighbourId:
        // Only the timer decides. An id whose start is never made does not drop the operation;
        // Describe shows it as null.
        keep = usable(op.timer);
        break;
      case OpType::DestroyTimer:
        // erase returns 0 for a timer not alive, which drops a second destroy of the same timer.
        keep = alive.erase(op.timer) != 0;
        break;
      case OpType::Advance:
      case OpType::MoveSteady:
      case OpType::MoveSystem:
      case OpType::MoveUser:
      case OpType::Deliver:
      case OpType::FactoryCancel:
      case OpType::FactoryIsPending:
      case OpType::PendingCount:
        keep = factory;
        break;
      case OpType::DestroyFactory:
        // Must read `factory` before it is cleared, or the first destroy would be dropped as well.
        // `alive` is left as it is, so later operations on existing timers are still kept.
        keep = factory;
        factory = false;
        break;
      case OpType::NeighbourCancels:
      case OpType::NeighbourChurn:
        break;
    }
    if (keep) kept.push_back(op);
  }
  return kept;
}

Sequence Relabel(const Sequence& sequence) {
  std::map<int, int> timers;
  std::map<int, int> starts;
  for (const Op& op : sequence) {
    if (op.type == OpType::CreateTimer)
      timers.emplace(op.timer, static_cast<int>(timers.size()) + 1);
    // emplace leaves a label already present alone, so numbers have no gaps. A start is numbered
    // before the one its callback makes: s4 whose callback makes s9, followed by s7, become s1, s2
    // and s3.
    if (op.type == OpType::Start) starts.emplace(op.start, static_cast<int>(starts.size()) + 1);
    if (op.type == OpType::Start && op.action == Action::Start) {
      starts.emplace(op.actionStart, static_cast<int>(starts.size()) + 1);
    }
  }
  // Timers without a creation are numbered after all created ones, in order of first use, so they
  // cannot collide with them. With two created timers, the first unknown label becomes t3, and the
  // map remembers it for later uses.
  int unknownTimers = static_cast<int>(timers.size());
  const auto timer = [&](int label) {
    // 0 is the default of operations that use no timer and must stay 0 rather than receive a
    // number.
    if (label == 0) return 0;
    const auto found = timers.find(label);
    if (found != timers.end()) return found->second;
    return timers.emplace(label, ++unknownTimers).first->second;
  };
  const auto start = [&](int label) {
    const auto found = starts.find(label);
    return found == starts.end() ? 0 : found->second;
  };
  // Renaming begins only once both maps hold the whole sequence, so an operation that names a
  // start made further on is renamed correctly too.
  Sequence renamed = sequence;
  for (Op& op : renamed) {
    op.timer = timer(op.timer);
    op.start = start(op.start);
    op.actionTimer = timer(op.actionTimer);
    op.actionStart = start(op.actionStart);
  }
  return renamed;
}

std::string Describe(const Sequence& sequence, const Op& op) {
  std::ostringstream out;
  const std::string timer = TimerName(op.timer);
  switch (op.type) {
    case OpType::CreateTimer:
      out << timer << " = factory." << KindName(op.kind);
      break;
    case OpType::Start: {
      // The kind comes from the timer's creation, because `op.kind` is meaningful only on
      // CreateTimer.
      out << "s" << op.start << " = " << timer << ".Start(" << Time(op, KindOf(sequence, op.timer))
          << ") [" << CallbackNote(op);
      if (op.action == Action::Cancel) {
        out << "; the first callback calls " << TimerName(op.actionTimer) << ".Cancel("
            << IdName(sequence, op.actionStart) << ")";
      }
      if (op.action == Action::Destroy) {
        out << "; the first callback destroys " << TimerName(op.actionTimer);
      }
      if (op.action == Action::DestroyFactory) out << "; the first callback destroys the factory";
      if (op.action == Action::Start) {
        // The kind is looked up for the callback's own timer, which may differ from the outer one.
        // With actionStart 5, actionTimer 1 (a duration timer) and actionAmount 20 this adds ";
        // the first callback makes s5 = t1.Start(20us)".
        const Op made = StartMadeBy(op);
        out << "; the first callback makes s" << made.start << " = " << TimerName(made.timer)
            << ".Start(" << Time(made, KindOf(sequence, made.timer)) << ")";
      }
      out << "]";
      break;
    }
    case OpType::Cancel:
      out << timer << ".Cancel(" << IdName(sequence, op.start) << ")";
      break;
    case OpType::IsPending:
      out << timer << ".IsPending(" << IdName(sequence, op.start) << ")";
      break;
    case OpType::CancelNeighbourId:
      out << timer << ".Cancel(id of " << NeighbourStartName(op.amount) << ")";
      break;
    case OpType::NeighbourCancels:
      out << (op.amount % 2 == 0 ? "the same library's" : "the other library's")
          << " neighbour factory's timer.Cancel(" << IdName(sequence, op.start) << ")";
      break;
    case OpType::Advance:
      out << "factory.Advance(" << op.amount << "us)";
      break;
    case OpType::MoveSteady:
      out << "steady clock: Advance(" << op.amount << "us)";
      break;
    case OpType::MoveSystem:
      out << "system clock: Set(Now()" << Signed(op.amount) << ")";
      break;
    case OpType::Deliver:
      out << (op.amount == 1 ? "factory.RunUntilIdle()" : "factory.Advance(0us)");
      break;
    case OpType::DestroyTimer:
      out << "destroy " << timer;
      break;
    case OpType::DestroyFactory:
      out << "destroy the factory";
      if (op.amount == 1) out << ", while another thread cancels every start made so far";
      break;
    case OpType::NeighbourChurn:
      out << "the same library's neighbour factory starts and cancels " << op.amount << " starts";
      break;
    case OpType::MoveUser:
      out << "the test's own clock: Advance(" << op.amount << "us)";
      break;
    case OpType::FactoryCancel:
      out << "factory.Cancel(" << IdName(sequence, op.start) << ")";
      break;
    case OpType::FactoryIsPending:
      out << "factory.IsPending(" << IdName(sequence, op.start) << ")";
      break;
    case OpType::PendingCount:
      out << "factory.PendingCount()";
      break;
  }
  return out.str();
}

std::string Describe(const Sequence& sequence) {
  std::ostringstream out;
  int number = 0;
  // Each line may scan the sequence again for kinds and starts, so the cost grows with the square
  // of its length.
  for (const Op& op : sequence) out << "  " << ++number << ". " << Describe(sequence, op) << "\n";
  return out.str();
}

}  // namespace Quorin::Time::ModelTest
