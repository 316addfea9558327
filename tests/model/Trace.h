// Trace.h: what a run of a sequence shows, step by step, for comparison.
//
// The model predicts a Trace and each runner records one; they must be equal.
// One Step per operation of the (normalized) sequence, and a last one for the
// teardown at its end (factory, then every timer left).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <time/Timer.h>

namespace Quorin::Time::ModelTest {

// One callback that ran.
struct Event {
  int start = 0;  // label of its start
  ITimer::FinishReason reason = ITimer::FinishReason::FirstOutcome;
  bool onCaller = true;       // on the thread performing the sequence
  bool insideCancel = false;  // while a Cancel call was running on its thread
  std::string action;         // what the callback's own call did, if it made one
  // Events of one teardown (a timer or the factory destroyed) share a number
  // other than 0: the contract fixes no order among the completions that a
  // teardown runs, so each run of them is compared as a set.
  int teardown = 0;
};

bool operator==(const Event& a, const Event& b);
// Event::action for a callback that called t<timer>.Cancel(s<start>) (start 0:
// a null id) and got `result`, or found that timer gone (for either call).
std::string CancelAction(int timer, int start, bool result);
std::string MissingTimerAction(int timer);
// Event::action for a callback that made s<start> on t<timer>.
std::string StartAction(int timer, int start);
// Step::result of a delivery (Advance, RunUntilIdle) that ran `completions`.
std::string DeliveryResult(std::size_t completions);

// Step::result of an operation on a timer that a callback has destroyed.
constexpr const char* kNoSuchTimer = "no such timer";
// Step::result of an operation on the factory after a callback destroyed it.
constexpr const char* kNoFactory = "no factory";
// Event::action for a callback that destroyed the factory.
constexpr const char* kFactoryDestroyedAction = "destroyed the factory";

// Event::action for a callback that destroyed t<timer>.
std::string DestroyAction(int timer);
std::string Describe(const Event& event);

struct Step {
  // What the operation returned: "true" or "false" for Cancel and IsPending,
  // "id ok" for an accepted start; empty for the others.
  std::string result;
  // The callbacks that ran because of this operation, in order.
  std::vector<Event> events;
  // Starts that complete in this step with no callback to record them (an
  // empty completion, or no callback for that outcome). Not compared: a
  // runner waits on them, through IsPending, when a worker delivers.
  std::vector<int> silent;
};

using Trace = std::vector<Step>;

bool SameStep(const Step& a, const Step& b);
// The index of the first step that differs, or the shorter length if one is a
// prefix of the other; equal traces give a.size().
std::size_t FirstDifference(const Trace& a, const Trace& b);
std::string Describe(const Step& step);

}  // namespace Quorin::Time::ModelTest
