// Recorder.h: the completions that a run has seen, from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "Trace.h"

namespace Quorin::Time::ModelTest {

// The completions seen so far, in the order they ran. Thread safe.
class Recorder {
 public:
  void Add(Event event) {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

  // Waits until `count` events have been recorded or `patience` has passed.
  void WaitFor(std::size_t count, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return events_.size() >= count; });
  }

  std::vector<Event> Since(std::size_t first) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (first >= events_.size()) return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end()};
  }

  bool Seen(int start) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Event& event : events_) {
      if (event.start == start) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace Quorin::Time::ModelTest
