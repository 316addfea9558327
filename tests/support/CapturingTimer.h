// CapturingTimer.h: a deadline timer that only keeps its completion callback.
//
// StartWithReason stores the completion callback of the latest start and
// returns null; Cancel and IsPending know no id. Tests invoke the stored
// callback themselves, from any thread they like.
#pragma once

#include <functional>
#include <utility>

#include <time/Clock.h>
#include <time/Timer.h>

namespace Quorin::TestSupport {

class CapturingTimer : public Time::IDeadlineTimer {
 public:
  bool Cancel(Time::TimerId*) override { return false; }
  bool IsPending(const Time::TimerId*) const override { return false; }
  Time::TimerId* StartWithReason(const Time::TimePoint&,
                                 std::function<void(FinishReason)> onComplete) override {
    completion_ = std::move(onComplete);
    return nullptr;
  }
  // The completion callback of the latest start; empty before the first.
  const std::function<void(FinishReason)>& Completion() const { return completion_; }

 private:
  std::function<void(FinishReason)> completion_;
};

}  // namespace Quorin::TestSupport
