// RecordingTimer.h: a timer implementation for tests of the start adapters.
//
// Records each StartWithReason call, keeps the completion callback it
// receives, and can run a hook inside the call (to complete at once, or to
// throw).
#pragma once

#include <functional>
#include <utility>

#include <time/Timer.h>

namespace Quorin::TestSupport {

template <typename Interface, typename TimeValue>
class RecordingTimer : public Interface {
 public:
  using Completion = std::function<void(Time::ITimer::FinishReason)>;

  Time::TimerId* StartWithReason(const TimeValue& time, Completion onComplete) override {
    ++calls;
    self = this;
    lastTime = &time;
    if (duringStart) duringStart(onComplete);
    completion = std::move(onComplete);
    return result;
  }
  bool Cancel(Time::TimerId*) override { return false; }
  bool IsPending(const Time::TimerId*) const override { return false; }

  int calls = 0;
  const RecordingTimer* self = nullptr;
  const TimeValue* lastTime = nullptr;
  Completion completion;
  Time::TimerId* result = nullptr;
  // Runs inside StartWithReason, before the completion is kept.
  std::function<void(const Completion&)> duringStart;
};

}  // namespace Quorin::TestSupport
