// EngineParts.h: the parts of a service engine, owned by a test, for the
// tests of the engine's rooms (DeliveryRound, Teardown) on their own: a slab,
// the steady wheel, the polled clocks, the cancel queue, the intake, and the
// callback runner and start removal that the rooms share. Starts are made
// and cancelled here as the engine's starting threads make them, so that a
// test decides exactly what each room finds.
//
// Threads: MakeStart, QueueStart and Cancel from any thread (MakeStart takes
// the mutex); the rest as the rooms' own contracts say.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <time/Clock.h>
#include <time/Timer.h>

#include "CallbackRunner.h"
#include "NodeLists.h"
#include "PolledClocks.h"
#include "RequestIntake.h"
#include "StartRemoval.h"
#include "StartSequence.h"
#include "Sync.h"
#include "TimerCore.h"
#include "TimerSlab.h"
#include "WallClockAlarm.h"
#include "WorkerWake.h"

namespace Quorin::Time::Service::Detail::Testing {

// A clock that reads what the test sets, and runs a hook (on the reading
// thread, without the engine's mutex) each time it is read.
class SetClock final : public IClock {
 public:
  TimePoint Now() const override {
    ++reads;
    if (onRead) onRead(reads);
    return TimePoint(Duration(micros.load()));
  }

  std::atomic<std::int64_t> micros{0};
  mutable int reads = 0;
  std::function<void(int)> onRead;
};

struct EngineParts {
  using Lock = std::unique_lock<Mutex>;
  using Completion = ITimer::CompletionCallback;

  static constexpr std::uint32_t kBound = 4096;
  static constexpr unsigned kSteadySlotShift = 20;

  // What a steady start or a polled one does under the engine's mutex
  // (ServiceEngine::StartLocked): the node goes into its wheel and its
  // timer's pending list at once, with the next sequence. Returns its index.
  std::uint32_t MakeStart(TimerCore& owner, std::int64_t key, Completion completion) {
    const std::uint32_t index = slab.Acquire();
    TimerNode& node = slab.At(index);
    Lock lock(mutex);
    intake.TakeInAll(lock);
    ClockWheel& wheel = owner.steady ? steady : polled.For(owner).wheel;
    node.wheel.due = key;
    node.wheel.sequence = sequence.Take();
    node.wheel.next = kNoNode;
    node.wheel.prev = kNoNode;
    node.intake = kTakenIn;
    node.completion = std::move(completion);
    wheel.Insert(index);
    AppendTo(owner.pending, index, slab);
    node.Publish(&owner);
    node.TryPlace();
    return index;
  }
  // What a steady start due later does (ServiceEngine::StartSteady): its
  // request is queued, and the next intake places it.
  std::uint32_t QueueStart(TimerCore& owner, std::int64_t key, Completion completion) {
    const std::uint32_t index = slab.Acquire();
    TimerNode& node = slab.At(index);
    node.wheel.due = key;
    node.intake = kStartQueued;
    node.completion = std::move(completion);
    node.Publish(&owner);
    intake.QueueStart(index);
    return index;
  }
  // What Cancel does: claims the start, then queues its request. False if
  // the start is no longer pending.
  bool Cancel(TimerCore& owner, std::uint32_t index) {
    TimerNode& node = slab.At(index);
    if (!node.TryCancel(node.Generation(), &owner)) return false;
    intake.QueueCancel(index);
    return true;
  }

  TimerSlab slab;
  ClockWheel steady{SlabWheelHooks{&slab}, kSteadySlotShift, WorkerWake::Now()};
  PolledClocks polled{slab};
  CancelQueue cancelled{slab};
  StartSequence sequence;
  Mutex mutex;
  Atomic<std::thread::id> driverThread{};
  Atomic<bool> stopping{false};
  bool repoll = false;  // the engine's repoll_: set by the intake of a polled start
  RequestIntake intake{RequestIntake::Parts{slab, steady, polled, cancelled, sequence, mutex,
                                            driverThread, stopping, repoll, false},
                       kBound};
  std::function<void(std::exception_ptr)> onException;
  CallbackRunner callbacks{onException};
  StartRemoval removal{StartRemoval::Parts{slab, steady, polled, cancelled}};
  WallClockAlarm alarm{false};
};

}  // namespace Quorin::Time::Service::Detail::Testing
