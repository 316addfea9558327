#include "ServiceEngine.h"

#include <time/SteadyClock.h>
#include <time/SystemClock.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "../core/Saturating.h"

namespace Quorin::Time::Service::Detail {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNanosPerMicro = 1000;

// Keys per level-0 slot of the steady wheel: 2^20 ns, about 1 ms.
constexpr unsigned kSteadySlotShift = 20;

// The key of the one polled queue that every SystemClock shares.
const char kSystemClockQueue = 0;

std::int64_t MicrosToNanos(std::int64_t micros) {
  return Quorin::Detail::SaturatingScale(micros, kNanosPerMicro);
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
      requestDelay_(options_.loop ? std::chrono::nanoseconds::zero()
                                  : std::chrono::nanoseconds(kRequestDelay)),
      slab_(ServiceSlab()),
      steady_(SlabWheelHooks{&slab_}, kSteadySlotShift, WorkerWake::Now()),
      polled_(slab_),
      cancelled_(slab_),
      intake_(RequestIntake::Parts{slab_, steady_, polled_, cancelled_, sequence_, mutex_,
                                   workerThread_, stopping_, repoll_, options_.loop},
              kBacklogBound),
      wake_(options_.loop ? WorkerWake(options_.wake) : WorkerWake()),
      alarm_(!options_.loop),
      // Relaxed (workerThread_): the engine reaches other threads through a
      // release that follows (the factory handed over, a thread started).
      workerThread_(options_.loop ? std::this_thread::get_id() : std::thread::id()),
      callbacks_(options_.onCallbackException),
      removal_(StartRemoval::Parts{slab_, steady_, polled_, cancelled_}),
      round_(DeliveryRound::Parts{slab_, steady_, polled_, cancelled_, intake_, sequence_, removal_,
                                  callbacks_, alarm_, stopping_, repoll_},
             WorkerWake::ClampPollInterval(options_.pollInterval)),
      teardown_(Teardown::Parts{slab_, mutex_, intake_, cancelled_, sequence_, removal_, callbacks_,
                                wake_, stopping_, round_.RunningNow(), delivering_, workerThread_},
                options_.loop) {
  if (options_.pollInterval <= std::chrono::microseconds::zero()) {
    throw std::invalid_argument(std::string(options_.factoryName) +
                                ": pollInterval must be positive");
  }
  // A loop has nothing to do until the first request.
  if (options_.loop) wake_.Announce(kMax);
}

ServiceEngine::~ServiceEngine() = default;

bool ServiceEngine::OnLoopThread() const noexcept {
  // Relaxed: pairs with no store; the thread compares with its own id
  // (workerThread_).
  return options_.loop &&
         workerThread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

TimerId* ServiceEngine::StartDeadline(TimerCore& owner, const TimePoint& deadline,
                                      Completion& completion) {
  const std::int64_t micros = deadline.time_since_epoch().count();
  if (!owner.steady) {
    // The loop takes its requests in before it reads the clocks, so a start
    // queued here is older than the round's reading (DeliveryRound::Run).
    if (OnLoopThread()) return StartQueued(owner, micros, StartWake::kNow, completion);
    return StartLocked(owner, micros, completion);
  }
  const std::int64_t key = MicrosToNanos(micros);
  return StartSteady(owner, key, WorkerWake::Now(), completion);
}

TimerId* ServiceEngine::StartDuration(TimerCore& owner, const Duration& duration,
                                      Completion& completion) {
  const std::int64_t now = WorkerWake::Now();
  return StartSteady(owner, Quorin::Detail::SaturatingAdd(now, MicrosToNanos(duration.count())),
                     now, completion);
}

TimerId* ServiceEngine::CompleteAtOnce(Completion& completion) {
  // Not pending at any moment: its node is free again at once, and the id
  // is stale from the start.
  const std::uint32_t index = slab_.Acquire();
  TimerId* const id = slab_.IdOf(index);
  slab_.Release(index);
  Completion now = std::move(completion);
  if (now) now(ITimer::FinishReason::SecondOutcome);
  return id;
}

TimerId* ServiceEngine::StartSteady(TimerCore& owner, std::int64_t key, std::int64_t now,
                                    Completion& completion) {
  if (key >= Quorin::Detail::SaturatingAdd(now, kNearByNanos)) {
    return StartQueued(owner, key, StartWake::kWithin, completion);
  }
  // Due soon. A loop takes the queued requests in before it runs anything,
  // so on the loop thread the start is queued as any other. Elsewhere it
  // goes straight into the wheel, so that no backlog of queued requests
  // delays it on the worker.
  if (OnLoopThread()) return StartQueued(owner, key, StartWake::kBy, completion);
  return StartLocked(owner, key, completion);
}

TimerId* ServiceEngine::StartQueued(TimerCore& owner, std::int64_t key, StartWake wake,
                                    Completion& completion) {
  if (stopping_.load(std::memory_order_acquire)) return CompleteAtOnce(completion);
  const std::uint32_t index = slab_.Acquire();  // may throw; nothing taken then
  TimerNode& node = slab_.At(index);
  node.wheel.due = key;
  node.intake = kStartQueued;
  node.completion = std::move(completion);
  node.Publish(&owner);
  TimerId* const id = slab_.IdOf(index);
  intake_.QueueStart(index);
  // From here the start may have completed and its timer be gone.
  if (stopping_.load(std::memory_order_seq_cst)) {
    teardown_.AfterStop();
  } else if (wake == StartWake::kWithin) {
    wake_.ActWithin(requestDelay_, key);
  } else {
    // As StartLocked's: by the due time, or at once for a polled clock
    // (no clock read: kAtOnce is past for every reading).
    wake_.ActBy(wake == StartWake::kBy ? key : WorkerWake::kAtOnce);
  }
  return id;
}

TimerId* ServiceEngine::StartLocked(TimerCore& owner, std::int64_t key, Completion& completion) {
  const std::uint32_t index = slab_.Acquire();  // without the lock; may throw
  TimerNode& node = slab_.At(index);
  Lock lock(mutex_);
  if (stopping_.load(std::memory_order_relaxed)) {
    lock.unlock();
    slab_.Release(index);
    return CompleteAtOnce(completion);
  }
  // Starts queued before this one take their sequences first.
  intake_.TakeInAll(lock);
  try {
    ClockWheel& wheel = owner.steady ? steady_ : polled_.For(owner).wheel;
    node.wheel.due = key;
    node.wheel.sequence = sequence_.Take();
    node.wheel.next = kNoNode;
    node.wheel.prev = kNoNode;
    node.intake = kTakenIn;
    node.completion = std::move(completion);
    wheel.Insert(index);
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
  if (owner.steady) {
    lock.unlock();
    wake_.ActBy(key);
    return id;
  }
  repoll_ = true;
  lock.unlock();
  // A polled clock must be read before its due time is known.
  wake_.ActBy(WorkerWake::Now());
  return id;
}

bool ServiceEngine::Cancel(TimerCore& owner, const TimerId* id) {
  const TimerSlab::Claim claim = slab_.Find(id);
  if (claim.node == nullptr || !claim.node->TryCancel(claim.generation, &owner)) return false;
  intake_.QueueCancel(claim.index);
  // Nothing completes here, after Stop too: the drain does not end while a
  // claim such as this one may have its request on the way (Teardown::DrainLocked),
  // and takes the request in itself. Relaxed: a wake-up missed after Stop is
  // harmless, the worker no longer sleeps.
  if (!stopping_.load(std::memory_order_relaxed)) wake_.ActWithin(requestDelay_);
  return true;
}

bool ServiceEngine::IsPending(const TimerCore& owner, const TimerId* id) const noexcept {
  const TimerSlab::Claim claim = slab_.Find(id);
  return claim.node != nullptr && claim.node->IsPendingFor(claim.generation, &owner);
}

}  // namespace Quorin::Time::Service::Detail
