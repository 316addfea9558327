// ServiceTestSupport.h: what the timer service's tests share: a recorder of
// completions (tag, outcome, thread) and a gate that holds the worker inside
// a callback, so that what a test does meanwhile reaches the next round all
// at once.
//
// Threads: both are safe from any thread; callbacks made by Recorder::Start
// refer to the recorder, which must outlive the factory whose worker calls
// them.
#pragma once

#include <time/Clock.h>
#include <time/SteadyClock.h>
#include <time/Timer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Quorin::TestSupport {

// How long a test waits for what should happen at once: only ever reached
// when something is broken.
constexpr std::chrono::seconds kPatience{10};

inline Time::TimePoint SteadyNow() {
  return Time::SteadyClock().Now();
}

// Spins (yielding) until `flag` is set; false after the patience.
inline bool AwaitFlag(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!flag.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return flag.load();
}

// Collects completions, in the order they ran.
class Recorder {
 public:
  using Reason = Time::ITimer::FinishReason;
  struct Completion {
    int tag;
    Reason reason;
    std::thread::id thread;
  };

  // Starts `timer` with callbacks that record `tag` and the outcome.
  template <typename Timer, typename When>
  Time::TimerId* Start(Timer& timer, const When& when, int tag) {
    return timer.Start(
        when, [this, tag] { Add(tag, Reason::FirstOutcome); },
        [this, tag] { Add(tag, Reason::SecondOutcome); });
  }

  void Add(int tag, Reason reason) {
    const std::lock_guard<std::mutex> lock(mutex_);
    completions_.push_back(Completion{tag, reason, std::this_thread::get_id()});
    changed_.notify_all();
  }

  // Waits until `count` completions have been recorded; false after
  // `patience`.
  bool WaitFor(std::size_t count, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return completions_.size() >= count; });
  }

  std::vector<Completion> Completions() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }

  std::vector<int> Tags() const {
    std::vector<int> tags;
    for (const Completion& completion : Completions()) tags.push_back(completion.tag);
    return tags;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Completion> completions_;
};

// Holds the worker inside a callback until opened, so that what a test does
// meanwhile is found by the next delivery round, all at once.
class WorkerGate {
 public:
  // A callback that waits, within the patience, for Open.
  std::function<void()> Callback() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kPatience, [this] { return open_; });
    };
  }

  // Whether the worker got into the callback within the patience.
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return entered_; });
  }

  // Starts the callback on `timer` at once and waits for the worker to run it.
  bool Hold(Time::IDurationTimer& timer) {
    timer.Start(Time::Duration(0), Callback(), nullptr);
    return WaitEntered();
  }

  void Open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace Quorin::TestSupport
