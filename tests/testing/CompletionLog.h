// CompletionLog.h: records, in order, how the starts of a test completed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <time/Timer.h>

namespace Quorin::Time::Testing::Tests {

using Entries = std::vector<std::string>;

// Records completions as "name" (FirstOutcome) or "name:cancelled". Not
// synchronised: for callbacks that run on one thread at a time.
struct Log {
  Entries entries;

  std::function<void()> Fired(const std::string& name) {
    return [this, name] { entries.push_back(name); };
  }
  std::function<void()> Cancelled(const std::string& name) {
    return [this, name] { entries.push_back(name + ":cancelled"); };
  }
  TimerId* Start(IDurationTimer& timer, Duration d, const std::string& name) {
    return timer.Start(d, Fired(name), Cancelled(name));
  }
  TimerId* Start(IDeadlineTimer& timer, TimePoint t, const std::string& name) {
    return timer.Start(t, Fired(name), Cancelled(name));
  }
};

}  // namespace Quorin::Time::Testing::Tests
