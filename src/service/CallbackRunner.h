// CallbackRunner.h: runs a start's callback with the engine's mutex let go,
// records which timer's callback runs on which thread meanwhile, and wakes
// the threads that wait for such a callback to end.
//
// Private to the timer service. Why: no callback runs with the engine's
// mutex held (a callback may start, cancel or destroy timers), yet a timer's
// destructor must wait for a callback of that timer running on another
// thread, and a loop's teardown for a RunDue on another thread. Each runner
// of callbacks (the delivery round, the drain) has a Running slot of its own
// that says whose callback it runs; those waiting on the slots wait here
// (WaitIdle) and are woken each time a callback ends (NotifyIdle).
//
// Threads: everything under the engine's mutex, which RunUnlocked lets go
// around the callback and WaitIdle around the wait. Invoke without it.
//
// Notes:
//   - A callback's exception goes to the engine's handler (onCallbackException)
//     if one is set; without one it ends in std::terminate.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <time/Timer.h>

#include "Sync.h"
#include "TimerCore.h"

namespace Quorin::Time::Service::Detail {

class CallbackRunner {
 public:
  using Lock = std::unique_lock<Mutex>;
  using Completion = ITimer::CompletionCallback;
  using ExceptionHandler = std::function<void(std::exception_ptr)>;

  // Who runs a callback of which timer right now, outside the lock.
  struct Running {
    const TimerCore* owner = nullptr;
    std::thread::id thread;
  };

  // `onException` belongs to the engine and outlives the runner.
  explicit CallbackRunner(const ExceptionHandler& onException) noexcept
      : onException_(onException) {}

  // Runs `completion` (if any) with `reason`, the handler taking what it
  // throws. Any thread, without the lock.
  void Invoke(Completion& completion, ITimer::FinishReason reason) noexcept {
    if (!completion) return;  // accepted, and completes with nothing to run
    if (onException_) {
      try {
        completion(reason);
      } catch (...) {
        onException_(std::current_exception());
      }
    } else {
      completion(reason);  // an exception ends in std::terminate
    }
  }
  // Inside a catch block: hands the exception to the handler, or ends in
  // std::terminate without one (a polled clock's Now that threw).
  void ReportCurrentException() noexcept {
    if (!onException_) std::terminate();
    onException_(std::current_exception());
  }
  // Under the lock: marks `runner` as running `owner`'s callback on this
  // thread, lets the lock go for the callback and its destruction, takes the
  // lock again and wakes the waiters.
  void RunUnlocked(Completion& completion, ITimer::FinishReason reason, const TimerCore* owner,
                   Running& runner, Lock& lock) noexcept {
    runner.owner = owner;
    runner.thread = std::this_thread::get_id();
    lock.unlock();
    Invoke(completion, reason);
    completion = nullptr;  // destroys the callback outside the lock
    lock.lock();
    runner.owner = nullptr;
    NotifyIdle();
  }
  // Under the lock: waits, letting it go meanwhile, until a callback ends or
  // a RunDue returns (or spuriously); the caller looks again.
  void WaitIdle(Lock& lock) noexcept {
    ++idleWaiters_;
    idle_.wait(lock);
    --idleWaiters_;
  }
  // Under the lock: wakes every WaitIdle.
  void NotifyIdle() noexcept {
    if (idleWaiters_ > 0) idle_.notify_all();
  }

 private:
  const ExceptionHandler& onException_;
  CondVar idle_;
  int idleWaiters_ = 0;  // under the lock
};

}  // namespace Quorin::Time::Service::Detail
