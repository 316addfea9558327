#include "ServiceEngine.h"

#include <time/SteadyClock.h>
#include <time/SystemClock.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "../core/Wrapping.h"

namespace Quorin::Time::Service::Detail {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNanosPerMicro = 1000;

// Keys per level-0 slot of the steady wheel: 2^20 ns, about 1 ms.
constexpr unsigned kSteadySlotShift = 20;

// wheel.next of a cancelled node that waits in the factory's cancel queue.
constexpr std::uint32_t kInCancelQueue = 0xFFFFFFFCU;

// The key of the one polled queue that every SystemClock shares.
const char kSystemClockQueue = 0;

std::int64_t MicrosToNanos(std::int64_t micros) {
  constexpr std::int64_t limit = kMax / kNanosPerMicro;
  if (micros > limit) return kMax;
  if (micros < -limit) return kMin;
  return micros * kNanosPerMicro;
}

}  // namespace

const void* SystemClockQueueKey() noexcept {
  return &kSystemClockQueue;
}

TimerCore::TimerCore(std::shared_ptr<IClock> timerClock) : clock(std::move(timerClock)) {
  if (!clock) return;
  // Only the library's own clocks, exactly those classes, are known to read
  // the standard steady clock and the system clock; any other clock, derived
  // classes included, is polled on its own.
  const IClock& reads = *clock;
  steady = typeid(reads) == typeid(SteadyClock);
  if (!steady) {
    queueKey = typeid(reads) == typeid(SystemClock) ? SystemClockQueueKey()
                                                    : static_cast<const void*>(clock.get());
  }
}

ServiceEngine::ServiceEngine(Options options)
    : options_(std::move(options)),
      pollInterval_(WorkerWake::ClampPollInterval(options_.pollInterval)),
      slab_(ServiceSlab()),
      steady_(SlabWheelHooks{&slab_}, kSteadySlotShift, WorkerWake::Now()),
      polled_(slab_),
      cancelled_(slab_),
      nextRead_(kMax) {
  if (options_.pollInterval <= std::chrono::microseconds::zero()) {
    throw std::invalid_argument("ThreadTimerFactory: pollInterval must be positive");
  }
}

ServiceEngine::~ServiceEngine() = default;

void ServiceEngine::Register(TimerCore& owner) {
  const std::lock_guard<std::mutex> lock(mutex_);
  cores_.insert(&owner);
}

TimerId* ServiceEngine::StartDeadline(TimerCore& owner, const TimePoint& deadline,
                                      Completion& completion) {
  const std::int64_t micros = deadline.time_since_epoch().count();
  return Enqueue(owner, owner.steady ? MicrosToNanos(micros) : micros, completion);
}

TimerId* ServiceEngine::StartDuration(TimerCore& owner, const Duration& duration,
                                      Completion& completion) {
  const std::int64_t due =
      Quorin::Detail::SaturatingAdd(WorkerWake::Now(), MicrosToNanos(duration.count()));
  return Enqueue(owner, due, completion);
}

ClockWheel* ServiceEngine::WheelOf(const TimerCore& owner) noexcept {
  if (owner.steady) return &steady_;
  PolledClock* const queue = polled_.Find(owner.queueKey);
  return queue == nullptr ? nullptr : &queue->wheel;
}

TimerCore* ServiceEngine::OwnerOf(const TimerNode& node) noexcept {
  // Owners are TimerCores, published as const void* for comparison only.
  return static_cast<TimerCore*>(const_cast<void*>(node.owner.load(std::memory_order_relaxed)));
}

TimerId* ServiceEngine::Enqueue(TimerCore& owner, std::int64_t key, Completion& completion) {
  const std::uint32_t index = slab_.Acquire();  // without the lock; may throw
  TimerNode& node = slab_.At(index);
  Lock lock(mutex_);
  if (stopping_) {
    // Not pending at any moment: its node is free again at once.
    lock.unlock();
    TimerId* const id = slab_.IdOf(index);
    slab_.Release(index);
    Completion now = std::move(completion);
    if (now) now(ITimer::FinishReason::SecondOutcome);
    return id;
  }
  ClockWheel* wheel = &steady_;
  try {
    if (!owner.steady) wheel = &polled_.For(owner).wheel;
    node.wheel.due = key;
    node.wheel.sequence = nextSequence_++;
    node.wheel.next = kNoNode;
    node.wheel.prev = kNoNode;
    node.completion = std::move(completion);
    wheel->Insert(index);
  } catch (...) {
    if (node.completion) completion = std::move(node.completion);
    node.completion = nullptr;
    slab_.Release(index);
    throw;
  }
  AppendTo(owner.pending, index, slab_);
  node.Publish(&owner);
  node.TryPlace();
  TimerId* const id = slab_.IdOf(index);
  const bool steady = owner.steady;
  if (!steady) repoll_ = true;
  lock.unlock();
  // From here the start may have completed and its timer be gone. A polled
  // clock must be read before its due time is known.
  wake_.ActBy(steady ? key : WorkerWake::Now());
  return id;
}

bool ServiceEngine::Cancel(TimerCore& owner, const TimerId* id) {
  const TimerSlab::Claim claim = slab_.Find(id);
  if (claim.node == nullptr) return false;
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  SlabId::Unpack(reinterpret_cast<std::uintptr_t>(id), index, generation);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    TimerNode& node = *claim.node;
    if (!node.TryCancel(claim.generation, &owner)) return false;
    if (node.wheel.prev != kNoNode) {
      if (ClockWheel* const wheel = WheelOf(owner)) wheel->Remove(index);
    }
    UnlinkFrom(owner.pending, index, slab_);
    AppendTo(owner.cancelled, index, slab_);
    node.wheel.next = kInCancelQueue;
    cancelled_.Push(index);
  }
  wake_.ActWithin(kCancelDelay);
  return true;
}

bool ServiceEngine::IsPending(const TimerCore& owner, const TimerId* id) const noexcept {
  const TimerSlab::Claim claim = slab_.Find(id);
  return claim.node != nullptr && claim.node->IsPendingFor(claim.generation, &owner);
}

bool ServiceEngine::IsLiveStart(std::uint32_t index, std::uint32_t generation,
                                std::uint64_t sequence) const noexcept {
  const TimerNode& node = slab_.At(index);
  return node.Generation() == generation && node.wheel.sequence == sequence &&
         node.State() == StartState::Placed;
}

ServiceEngine::Completion ServiceEngine::TakePending(TimerCore& owner,
                                                     std::uint32_t index) noexcept {
  TimerNode& node = slab_.At(index);
  if (node.wheel.prev != kNoNode) {
    if (ClockWheel* const wheel = WheelOf(owner)) wheel->Remove(index);
  }
  UnlinkFrom(owner.pending, index, slab_);
  Completion completion;
  completion.swap(node.completion);
  slab_.Release(index);
  return completion;
}

ServiceEngine::Completion ServiceEngine::TakeCancelled(TimerCore& owner,
                                                       std::uint32_t index) noexcept {
  TimerNode& node = slab_.At(index);
  UnlinkFrom(owner.cancelled, index, slab_);
  Completion completion;
  completion.swap(node.completion);
  if (node.wheel.next == kInCancelQueue) {
    // A shell now: whoever pops it from the queue lets the node go.
    node.owner.store(nullptr, std::memory_order_relaxed);
  } else {
    slab_.Release(index);
  }
  return completion;
}

TimerCore* ServiceEngine::PopCancelled(Completion& completion, bool leaveRetiring) noexcept {
  const std::uint32_t index = cancelled_.Pop();
  TimerNode& node = slab_.At(index);
  node.wheel.next = kNoNode;
  TimerCore* const owner = OwnerOf(node);
  if (owner == nullptr) {
    slab_.Release(index);  // a shell: its timer's destructor took it
    return nullptr;
  }
  if (leaveRetiring && owner->retiring) return nullptr;  // its destructor takes it
  completion = TakeCancelled(*owner, index);
  return owner;
}

bool ServiceEngine::RunningElsewhere(const TimerCore& owner) const noexcept {
  const std::thread::id self = std::this_thread::get_id();
  return (worker_.owner == &owner && worker_.thread != self) ||
         (drainer_.owner == &owner && drainer_.thread != self);
}

void ServiceEngine::Invoke(Completion& completion, ITimer::FinishReason reason) noexcept {
  if (!completion) return;  // accepted, and completes with nothing to run
  if (options_.onCallbackException) {
    try {
      completion(reason);
    } catch (...) {
      options_.onCallbackException(std::current_exception());
    }
  } else {
    completion(reason);  // an exception ends in std::terminate
  }
}

void ServiceEngine::RunUnlocked(Completion& completion, ITimer::FinishReason reason,
                                const TimerCore* owner, Running& runner, Lock& lock) noexcept {
  runner.owner = owner;
  runner.thread = std::this_thread::get_id();
  lock.unlock();
  Invoke(completion, reason);
  completion = nullptr;  // destroys the callback outside the lock
  lock.lock();
  runner.owner = nullptr;
  if (idleWaiters_ > 0) idle_.notify_all();
}

void ServiceEngine::Retire(TimerCore& owner) noexcept {
  Lock lock(mutex_);
  owner.retiring = true;
  for (;;) {
    if (RunningElsewhere(owner)) {
      // A callback of this timer runs on another thread: it returns before
      // the timer's destructor does. What it starts meanwhile is taken next.
      ++idleWaiters_;
      idle_.wait(lock);
      --idleWaiters_;
      continue;
    }
    Completion completion;
    if (!owner.cancelled.Empty()) {
      completion = TakeCancelled(owner, owner.cancelled.head);
    } else if (!owner.pending.Empty()) {
      completion = TakePending(owner, owner.pending.head);
    } else {
      break;
    }
    // One at a time: its callback may still cancel a sibling, which then
    // completes next.
    lock.unlock();
    Invoke(completion, ITimer::FinishReason::SecondOutcome);
    completion = nullptr;
    lock.lock();
  }
  cores_.erase(&owner);
}

void ServiceEngine::Stop() noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.ActBy(WorkerWake::Now());
}

void ServiceEngine::Drain() noexcept {
  struct Order {
    std::uint64_t sequence;
    std::uint32_t index;
    std::uint32_t generation;
  };
  Lock lock(mutex_);
  // Pending starts in start order; the list is fixed, since later starts
  // complete at once. Those that Cancel or their timer's destructor take
  // meanwhile are skipped.
  std::vector<Order> order;
  for (const TimerCore* core : cores_) {
    for (std::uint32_t index = core->pending.head; index != kNoNode;
         index = slab_.At(index).ownerNext) {
      const TimerNode& node = slab_.At(index);
      order.push_back(Order{node.wheel.sequence, index, node.Generation()});
    }
  }
  std::sort(order.begin(), order.end(),
            [](const Order& a, const Order& b) { return a.sequence < b.sequence; });
  auto next = order.begin();
  for (;;) {
    Completion completion;
    TimerCore* owner = nullptr;
    if (!cancelled_.Empty()) {
      owner = PopCancelled(completion, false);
      if (owner == nullptr) continue;
    } else {
      for (; next != order.end() && owner == nullptr; ++next) {
        if (!IsLiveStart(next->index, next->generation, next->sequence)) continue;
        owner = OwnerOf(slab_.At(next->index));
        completion = TakePending(*owner, next->index);
      }
      if (owner == nullptr) break;
    }
    RunUnlocked(completion, ITimer::FinishReason::SecondOutcome, owner, drainer_, lock);
  }
}

}  // namespace Quorin::Time::Service::Detail
