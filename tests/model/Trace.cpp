/*
 * Turns recorded steps into text and compares traces by that text. Lines is the common form:
 * SameStep and the Describe of a whole step both use it, so two steps differ exactly when their
 * printed results or callback lines do. The action helpers fix the wording of a callback's action,
 * which must match letter for letter for two events to count as equal.
 */
#include "Trace.h"

#include <algorithm>
#include <sstream>

namespace Quorin::Time::ModelTest {

namespace {

// The events as lines, each run of one teardown sorted and marked.
std::vector<std::string> Lines(const Step& step) {
  std::vector<std::string> lines;
  lines.reserve(step.events.size());
  const std::vector<Event>& events = step.events;
  for (std::size_t first = 0; first < events.size();) {
    std::size_t end = first + 1;
    // Events with teardown 0 form runs of one, so their order still counts. Neighbours with the
    // same other number form one run, whose order is left open.
    const int teardown = events[first].teardown;
    while (teardown != 0 && end < events.size() && events[end].teardown == teardown) ++end;
    const std::size_t sorted = lines.size();
    for (std::size_t i = first; i < end; ++i) {
      // The mark is part of the compared text, so a completion in a teardown does not equal the
      // same one made by a delivery.
      lines.push_back(Describe(events[i]) + (teardown != 0 ? " [teardown, any order]" : ""));
    }
    // Sorts only the lines of this run; those before it keep their places.
    std::sort(lines.begin() + static_cast<std::ptrdiff_t>(sorted), lines.end());
    first = end;
  }
  return lines;
}

}  // namespace

bool operator==(const Event& a, const Event& b) {
  // The teardown number is not compared: it groups events and says nothing about what a callback
  // did.
  return a.start == b.start && a.reason == b.reason && a.onCaller == b.onCaller &&
         a.insideCancel == b.insideCancel && a.action == b.action;
}

std::string CancelAction(int timer, int start, bool result) {
  return "t" + std::to_string(timer) + ".Cancel(" +
         (start == 0 ? std::string("null") : "s" + std::to_string(start)) + ") returned " +
         (result ? "true" : "false");
}

std::string MissingTimerAction(int timer) {
  return "t" + std::to_string(timer) + " did not exist for its call";
}

std::string StartAction(int timer, int start) {
  return "t" + std::to_string(timer) + ".Start made s" + std::to_string(start);
}

std::string DeliveryResult(std::size_t completions) {
  return "ran " + std::to_string(completions);
}

std::string DestroyAction(int timer) {
  return "destroyed t" + std::to_string(timer);
}

std::string Describe(const Event& event) {
  std::ostringstream out;
  out << "s" << event.start
      << (event.reason == ITimer::FinishReason::FirstOutcome ? " first" : " second")
      << (event.onCaller ? " (caller's thread)" : " (another thread)");
  if (event.insideCancel) out << " INSIDE Cancel";
  if (!event.action.empty()) out << "; " << event.action;
  return out.str();
}

bool SameStep(const Step& a, const Step& b) {
  return a.result == b.result && Lines(a) == Lines(b);
}

std::size_t FirstDifference(const Trace& a, const Trace& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!SameStep(a[i], b[i])) return i;
  }
  // Reached when the shared part agrees. Lengths 7 and 5 then give 5, the first step only one
  // trace has; two equal traces give their length.
  return common;
}

std::string Describe(const Step& step) {
  std::ostringstream out;
  out << "returned \"" << step.result << "\"; callbacks:";
  const std::vector<std::string> lines = Lines(step);
  if (lines.empty()) out << " none";
  for (const std::string& line : lines) out << "\n      " << line;
  return out.str();
}

}  // namespace Quorin::Time::ModelTest
