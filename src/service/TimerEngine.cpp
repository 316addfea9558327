#include "TimerEngine.h"

#include <time/SteadyClock.h>
#include <time/SystemClock.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <ratio>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#include "../core/Wrapping.h"
#include "TimerIds.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace Quorin::Time::Service::Detail {

namespace {

using SteadyClockStd = std::chrono::steady_clock;
static_assert(std::ratio_equal<SteadyClockStd::period, std::nano>::value &&
                  sizeof(SteadyClockStd::rep) == sizeof(std::int64_t),
              "steady keys are signed 64-bit nanoseconds");

using Quorin::Detail::TimerIdSpace;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Microseconds to nanoseconds, clamped to the signed 64-bit range.
constexpr std::int64_t kNanosPerMicro = 1000;

std::int64_t MicrosToNanos(std::int64_t micros) {
  constexpr std::int64_t limit = kMax / kNanosPerMicro;
  if (micros > limit) return kMax;
  if (micros < -limit) return kMin;
  return micros * kNanosPerMicro;
}

std::chrono::steady_clock::time_point SteadyAt(std::int64_t nanos) {
  return SteadyClockStd::time_point(SteadyClockStd::duration(nanos));
}

std::int64_t SteadyNowNanos() {
  return SteadyClockStd::now().time_since_epoch().count();
}

// Min-heap order on (key, seq): the earliest key first, the earlier start
// first among equal keys.
struct Later {
  bool operator()(const Slot& a, const Slot& b) const {
    return a.key != b.key ? a.key > b.key : a.seq > b.seq;
  }
};

// The key of the one polled queue that every SystemClock shares: they all
// read the same clock.
const char kSystemClockQueue = 0;

// A waiting worker wakes at least this often, so that no wait is handed to
// the platform with a time point near the end of its range.
constexpr std::chrono::hours kLongestWait(1);

constexpr int kSpins = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

TimerCore::TimerCore(std::shared_ptr<IClock> timerClock) : clock(std::move(timerClock)) {
  if (!clock) return;
  // Only the library's own clocks, exactly those classes, are known to read
  // the standard steady clock and the system clock; any other clock, derived
  // classes included, is polled on its own.
  const IClock& reads = *clock;
  steady = typeid(reads) == typeid(SteadyClock);
  if (!steady) {
    queueKey = typeid(reads) == typeid(SystemClock) ? static_cast<const void*>(&kSystemClockQueue)
                                                    : static_cast<const void*>(clock.get());
  }
}

std::unique_lock<std::mutex> TimerEngine::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  Acquire(lock);
  return lock;
}

void TimerEngine::Acquire(std::unique_lock<std::mutex>& lock) {
  // Completions are late for as long as the worker waits for the lock: let
  // it go first.
  for (int spin = 0; workerWants_.load(std::memory_order_relaxed); ++spin) {
    if (spin < kSpins) {
      CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  SpinLock(lock);
}

void TimerEngine::AcquireForWorker(std::unique_lock<std::mutex>& lock) {
  // Other threads give way while the flag is up, so the lock comes free
  // within a few short critical sections.
  workerWants_.store(true, std::memory_order_relaxed);
  SpinLock(lock);
  workerWants_.store(false, std::memory_order_relaxed);
}

void TimerEngine::SpinLock(std::unique_lock<std::mutex>& lock) {
  // The lock is held for well under a microsecond at a time: spinning that
  // long is cheaper than sleeping in the kernel and being woken again.
  for (int spin = 0; spin < kSpins; ++spin) {
    if (lock.try_lock()) return;
    CpuRelax();
  }
  lock.lock();
}

void TimerEngine::Signal() {
  {
    const std::lock_guard<std::mutex> sleep(sleepMutex_);
    signalled_ = true;
  }
  wake_.notify_one();
}

TimerEngine::TimerEngine(Options options) : options_(std::move(options)) {
  if (options_.pollInterval <= std::chrono::microseconds::zero()) {
    throw std::invalid_argument("ThreadTimerFactory: pollInterval must be positive");
  }
}

TimerEngine::~TimerEngine() = default;

TimerId* TimerEngine::StartDeadline(TimerCore& owner, const TimePoint& deadline,
                                    Completion& completion) {
  std::unique_lock<std::mutex> lock = Acquire();
  if (stopping_) return CompleteAtOnce(completion, lock);
  const std::int64_t micros = deadline.time_since_epoch().count();
  if (owner.steady) return Enqueue(owner, steady_, MicrosToNanos(micros), completion, lock);
  return Enqueue(owner, PolledQueue(owner), micros, completion, lock);
}

TimerId* TimerEngine::StartDuration(TimerCore& owner, const Duration& duration,
                                    Completion& completion) {
  const std::int64_t due =
      Quorin::Detail::SaturatingAdd(SteadyNowNanos(), MicrosToNanos(duration.count()));
  std::unique_lock<std::mutex> lock = Acquire();
  if (stopping_) return CompleteAtOnce(completion, lock);
  return Enqueue(owner, steady_, due, completion, lock);
}

Queue& TimerEngine::PolledQueue(const TimerCore& owner) {
  const auto [it, inserted] = polled_.try_emplace(owner.queueKey);
  if (inserted) {
    it->second.clock = owner.clock;
    it->second.key = owner.queueKey;
  }
  return it->second;
}

TimerId* TimerEngine::CompleteAtOnce(Completion& completion, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  // Not pending at any moment, so its id is free again at once.
  const std::uintptr_t id = TimerIds().Acquire();
  TimerIds().Release(id);
  if (completion) completion(ITimer::FinishReason::SecondOutcome);
  return TimerIdSpace::ToId(id);
}

TimerId* TimerEngine::Enqueue(TimerCore& owner, Queue& queue, std::int64_t key,
                              Completion& completion, std::unique_lock<std::mutex>& lock) {
  // Grow first, so that nothing can fail once the entry exists.
  if (queue.heap.size() == queue.heap.capacity()) {
    constexpr std::size_t kFirstCapacity = 16;
    queue.heap.reserve(std::max<std::size_t>(kFirstCapacity, queue.heap.capacity() * 2));
  }
  const std::uintptr_t id = TimerIds().Acquire();
  Entry* added = nullptr;
  try {
    added = &pending_.try_emplace(id).first->second;
  } catch (...) {
    TimerIds().Release(id);
    throw;
  }
  Entry& entry = *added;
  entry.completion = std::move(completion);
  entry.owner = &owner;
  entry.queue = &queue;
  entry.id = id;
  entry.seq = nextSeq_++;
  entry.next = owner.head;
  if (owner.head != nullptr) owner.head->prev = &entry;
  owner.head = &entry;
  queue.heap.push_back(Slot{key, entry.seq, id});
  std::push_heap(queue.heap.begin(), queue.heap.end(), Later());
  // A polled clock must be read before its due time is known.
  if (queue.clock) repoll_ = true;
  WakeWorker(queue.clock ? SteadyTime::min() : SteadyAt(key), lock);
  return TimerIdSpace::ToId(id);
}

void TimerEngine::WakeWorker(SteadyTime due, std::unique_lock<std::mutex>& lock) {
  // Notified after unlocking, so that the worker does not wake into a held
  // mutex. The worker re-checks everything under the lock before it waits.
  const bool wake = waiting_ && due < wakeAt_;
  if (wake) wakeAt_ = due;
  lock.unlock();
  if (wake) Signal();
}

bool TimerEngine::Owns(const TimerCore& owner, EntryMap::const_iterator found) const {
  return found != pending_.end() && found->second.owner == &owner;
}

// A retiring timer's starts are reserved for its destructor: they are live
// neither in their heap nor for the worker or the factory's drain.
TimerEngine::EntryMap::iterator TimerEngine::FindLive(std::uintptr_t id, std::uint64_t seq) {
  const auto found = pending_.find(id);
  return found != pending_.end() && found->second.seq == seq && !found->second.owner->retiring
             ? found
             : pending_.end();
}

bool TimerEngine::IsLive(const Slot& slot) const {
  const auto found = pending_.find(slot.id);
  return found != pending_.end() && found->second.seq == slot.seq && !found->second.owner->retiring;
}

bool TimerEngine::Cancel(const TimerCore& owner, const TimerId* id) {
  std::unique_lock<std::mutex> lock = Acquire();
  const auto found = pending_.find(TimerIdSpace::ValueOf(id));
  if (!Owns(owner, found)) return false;
  Entry& entry = found->second;
  // While the timer retires, its destructor completes the cancellation.
  const bool retiring = entry.owner->retiring;
  auto& queue = retiring ? retiredCancels_ : cancelled_;
  queue.emplace_back();  // the only step that can fail
  entry.cancelled = true;
  entry.cancelSeq = nextCancelSeq_++;
  TimerIds().Release(entry.id);
  queue.back() = pending_.extract(found);
  LeaveHeap(entry);
  if (retiring) return true;
  WakeWorker(SteadyTime::min(), lock);
  return true;
}

bool TimerEngine::IsPending(const TimerCore& owner, const TimerId* id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return Owns(owner, pending_.find(TimerIdSpace::ValueOf(id)));
}

TimerEngine::Completion TimerEngine::TakePending(EntryMap::iterator found,
                                                 EntryMap::node_type& node) {
  Entry& entry = found->second;
  Completion completion;
  completion.swap(entry.completion);
  Unlink(entry);
  TimerIds().Release(entry.id);
  LeaveHeap(entry);
  node = pending_.extract(found);
  return completion;
}

TimerEngine::Completion TimerEngine::TakeCancelled(Entry& entry) {
  Completion completion;
  completion.swap(entry.completion);
  Unlink(entry);
  entry.owner = nullptr;
  return completion;
}

void TimerEngine::Unlink(Entry& entry) {
  if (entry.prev != nullptr) {
    entry.prev->next = entry.next;
  } else {
    entry.owner->head = entry.next;
  }
  if (entry.next != nullptr) entry.next->prev = entry.prev;
  entry.prev = nullptr;
  entry.next = nullptr;
}

void TimerEngine::LeaveHeap(Entry& entry) {
  // Call once the entry is no longer live: its slot turns stale.
  Queue* queue = entry.queue;
  entry.queue = nullptr;
  if (queue != nullptr) MarkStale(*queue);
}

void TimerEngine::MarkStale(Queue& queue) {
  ++queue.stale;
  Compact(queue);
}

void TimerEngine::Compact(Queue& queue) {
  // Rebuild once more than half the slots are stale: amortised O(1) per
  // cancel, and a heap never holds more than twice its live starts.
  if (queue.stale * 2 <= queue.heap.size()) return;
  auto& heap = queue.heap;
  heap.erase(
      std::remove_if(heap.begin(), heap.end(), [this](const Slot& slot) { return !IsLive(slot); }),
      heap.end());
  std::make_heap(heap.begin(), heap.end(), Later());
  queue.stale = 0;
  if (heap.empty() && queue.clock) polled_.erase(queue.key);
}

bool TimerEngine::RunningElsewhere(const TimerCore& owner) const {
  const std::thread::id self = std::this_thread::get_id();
  return (worker_.owner == &owner && worker_.thread != self) ||
         (drainer_.owner == &owner && drainer_.thread != self);
}

void TimerEngine::Reserve(TimerCore& owner, Retired& retired) {
  // The list runs from the latest start back, so what is new leads it.
  std::vector<Entry*> queued;
  std::vector<Queue*> left;  // heaps whose slots of this timer turned stale
  const std::size_t firstNew = retired.pending.size();
  for (Entry* entry = owner.head; entry != nullptr && entry->seq >= retired.seen;
       entry = entry->next) {
    if (!entry->cancelled) {
      // No longer live: the timer retires. Every such entry leaves its heap
      // before any heap is compacted, since that may drop a polled queue.
      if (entry->queue != nullptr) {
        left.push_back(entry->queue);
        ++entry->queue->stale;
        entry->queue = nullptr;
      }
      retired.pending.emplace_back(entry->seq, entry->id);
    } else if (entry->cancelSeq < retired.laterCancels) {
      queued.push_back(entry);  // waits in cancelled_; later ones wait in retiredCancels_
    }
  }
  std::sort(left.begin(), left.end(), std::less<>());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  for (Queue* queue : left) Compact(*queue);
  std::reverse(retired.pending.begin() + static_cast<std::ptrdiff_t>(firstNew),
               retired.pending.end());
  std::sort(queued.begin(), queued.end(),
            [](const Entry* a, const Entry* b) { return a->cancelSeq < b->cancelSeq; });
  // Not pending any more, so nobody can tell when they are taken: all at
  // once, each leaving an empty shell in cancelled_.
  for (Entry* entry : queued) retired.queued.push_back(TakeCancelled(*entry));
  retired.seen = nextSeq_;
}

bool TimerEngine::TakeRetired(const TimerCore& owner, Retired& retired, Completion& completion,
                              EntryMap::node_type& node) {
  // Cancellations in Cancel order: those queued before the timer began
  // retiring, then those made since. Then the pending starts, in start order.
  if (retired.nextQueued < retired.queued.size()) {
    completion = std::move(retired.queued[retired.nextQueued++]);
    return true;
  }
  const auto since =
      std::find_if(retiredCancels_.begin(), retiredCancels_.end(),
                   [&owner](const EntryMap::node_type& n) { return n.mapped().owner == &owner; });
  if (since != retiredCancels_.end()) {
    node = std::move(*since);
    retiredCancels_.erase(since);
    completion = TakeCancelled(node.mapped());
    return true;
  }
  while (retired.nextPending < retired.pending.size()) {
    const auto [seq, id] = retired.pending[retired.nextPending++];
    // Gone if cancelled since: then it was taken above.
    const auto found = pending_.find(id);
    if (found == pending_.end() || found->second.seq != seq) continue;
    completion = TakePending(found, node);
    return true;
  }
  return false;
}

void TimerEngine::Retire(TimerCore& owner) noexcept {
  std::unique_lock<std::mutex> lock = Acquire();
  // From here on neither the worker nor the factory's drain runs a start of
  // this timer; until its callback begins here, each stays pending.
  owner.retiring = true;
  Retired retired(nextCancelSeq_);
  for (;;) {
    // A callback of this timer still running elsewhere may start on it:
    // each turn reserves what was added.
    Reserve(owner, retired);
    if (RunningElsewhere(owner)) {
      // A callback of this timer runs on another thread: it returns before
      // the first of the rest begins, and before the destructor returns.
      ++idleWaiters_;
      idle_.wait(lock);
      --idleWaiters_;
      continue;
    }
    Completion completion;
    EntryMap::node_type node;
    if (!TakeRetired(owner, retired, completion, node)) break;
    lock.unlock();
    node = EntryMap::node_type();  // frees the entry outside the lock
    Invoke(completion, ITimer::FinishReason::SecondOutcome);
    completion = nullptr;  // destroys the callback outside the lock
    Acquire(lock);
  }
}

void TimerEngine::PopDue(Queue& queue, std::int64_t reading, bool nanos) {
  auto& heap = queue.heap;
  while (!heap.empty() && heap.front().key <= reading) {
    std::pop_heap(heap.begin(), heap.end(), Later());
    const Slot slot = heap.back();
    heap.pop_back();
    const auto found = FindLive(slot.id, slot.seq);
    if (found == pending_.end()) {
      if (queue.stale > 0) --queue.stale;
      continue;
    }
    // The slot has left the heap; the start stays pending until it begins.
    found->second.queue = nullptr;
    // The difference fits unsigned 64-bit: reading >= key.
    const std::uint64_t late =
        static_cast<std::uint64_t>(reading) - static_cast<std::uint64_t>(slot.key);
    const auto perMicro = static_cast<std::uint64_t>(kNanosPerMicro);
    due_.push_back(
        nanos ? Due{late / perMicro, static_cast<std::uint32_t>(late % perMicro), slot.seq, slot.id}
              : Due{late, 0, slot.seq, slot.id});
  }
}

void TimerEngine::DropStaleTop(Queue& queue) {
  auto& heap = queue.heap;
  while (!heap.empty() && !IsLive(heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), Later());
    heap.pop_back();
    if (queue.stale > 0) --queue.stale;
  }
}

void TimerEngine::Invoke(Completion& completion, ITimer::FinishReason reason) noexcept {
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

void TimerEngine::RunUnlocked(Completion& completion, ITimer::FinishReason reason,
                              const TimerCore* owner, EntryMap::node_type& node, Running& runner,
                              std::unique_lock<std::mutex>& lock) {
  const bool worker = &runner == &worker_;
  runner.owner = owner;
  runner.thread = std::this_thread::get_id();
  lock.unlock();
  if (worker) pollClocks_.clear();  // clocks may lose their last owner, without the lock
  node = EntryMap::node_type();     // frees the entry outside the lock
  Invoke(completion, reason);
  completion = nullptr;  // destroys the callback outside the lock
  if (worker) {
    AcquireForWorker(lock);
  } else {
    Acquire(lock);
  }
  runner.owner = nullptr;
  if (idleWaiters_ > 0) idle_.notify_all();
}

bool TimerEngine::ReadClock(const IClock& clock, std::int64_t& reading) noexcept {
  if (!options_.onCallbackException) {
    reading = clock.Now().time_since_epoch().count();
    return true;
  }
  try {
    reading = clock.Now().time_since_epoch().count();
    return true;
  } catch (...) {
    options_.onCallbackException(std::current_exception());
    return false;
  }
}

TimerEngine::SteadyTime TimerEngine::PollClocks(std::unique_lock<std::mutex>& lock) noexcept {
  pollClocks_.clear();
  pollKeys_.clear();
  for (const auto& polled : polled_) {
    pollClocks_.push_back(polled.second.clock);
    pollKeys_.push_back(polled.first);
  }
  lock.unlock();
  pollReadings_.resize(pollClocks_.size());
  pollRead_.resize(pollClocks_.size());
  for (std::size_t i = 0; i < pollClocks_.size(); ++i) {
    pollRead_[i] = static_cast<char>(ReadClock(*pollClocks_[i], pollReadings_[i]) ? 1 : 0);
  }
  const SteadyTime now = SteadyClockStd::now();
  const SteadyTime nextPoll = now + options_.pollInterval;
  AcquireForWorker(lock);
  SteadyTime next = SteadyTime::max();
  for (std::size_t i = 0; i < pollKeys_.size(); ++i) {
    const auto it = polled_.find(pollKeys_[i]);
    if (it == polled_.end()) continue;
    Queue& queue = it->second;
    if (pollRead_[i] == 0) {
      next = std::min(next, nextPoll);
      continue;
    }
    const std::int64_t reading = pollReadings_[i];
    PopDue(queue, reading, false);
    DropStaleTop(queue);
    if (queue.heap.empty()) {
      polled_.erase(it);
      continue;
    }
    // A clock that kept pace with real time since its last reading is
    // expected to reach the earliest deadline `ahead` from now: wake then, or
    // at the next poll if that is sooner. A clock that did not (a manual
    // clock, one set back) is only polled. Differences are taken unsigned:
    // they may exceed the signed range.
    const auto elapsedUs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - queue.lastRead).count());
    const bool keptPace = !queue.read || (reading >= queue.lastReading &&
                                          static_cast<std::uint64_t>(reading) -
                                                  static_cast<std::uint64_t>(queue.lastReading) >=
                                              elapsedUs / 2);
    queue.read = true;
    queue.lastReading = reading;
    queue.lastRead = now;
    const std::uint64_t ahead =
        static_cast<std::uint64_t>(queue.heap.front().key) - static_cast<std::uint64_t>(reading);
    const auto poll = static_cast<std::uint64_t>(options_.pollInterval.count());
    next = std::min(next,
                    keptPace && ahead < poll ? now + std::chrono::microseconds(ahead) : nextPoll);
  }
  return next;
}

void TimerEngine::ReleasePollClocks(std::unique_lock<std::mutex>& lock) {
  if (pollClocks_.empty()) return;
  lock.unlock();
  pollClocks_.clear();
  AcquireForWorker(lock);
}

void TimerEngine::Run() noexcept {
#if defined(__linux__)
  // The kernel may defer a timed wait's wake-up by the thread's timer slack
  // (50 us by default) to batch wake-ups; a timer thread wants none.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    SteadyTime next = SteadyTime::max();
    const bool delivered = DeliverRound(next, lock);
    if (stopping_) return;
    if (delivered || !cancelled_.empty() || repoll_) continue;
    DropStaleTop(steady_);
    if (!steady_.heap.empty()) next = std::min(next, SteadyAt(steady_.heap.front().key));
    const SteadyTime now = SteadyClockStd::now();
    if (next <= now) continue;
    waiting_ = true;
    wakeAt_ = next;
    lock.unlock();
    {
      std::unique_lock<std::mutex> sleep(sleepMutex_);
      wake_.wait_until(sleep, std::min(next, now + kLongestWait), [this] { return signalled_; });
      signalled_ = false;
    }
    AcquireForWorker(lock);
    waiting_ = false;
  }
}

bool TimerEngine::DeliverRound(SteadyTime& nextPoll, std::unique_lock<std::mutex>& lock) noexcept {
  // The cancellations queued so far, in Cancel order, then the starts found
  // due, the latest first, in start order among equals. Each clock is read
  // once.
  std::size_t cancellations = cancelled_.size();
  PopDue(steady_, SteadyNowNanos(), true);
  repoll_ = false;
  if (!polled_.empty()) nextPoll = PollClocks(lock);
  // Each queue yields its due starts in order already; only several queues
  // need a sort.
  const auto first = [](const Due& a, const Due& b) {
    if (a.lateMicros != b.lateMicros) return a.lateMicros > b.lateMicros;
    if (a.lateNanos != b.lateNanos) return a.lateNanos > b.lateNanos;
    return a.seq < b.seq;
  };
  if (!std::is_sorted(due_.begin(), due_.end(), first)) std::sort(due_.begin(), due_.end(), first);
  const bool collected = cancellations > 0 || !due_.empty();
  for (; cancellations > 0 && !cancelled_.empty() && !stopping_; --cancellations) {
    EntryMap::node_type node;
    Completion completion;
    const TimerCore* owner = PopCancelled(node, completion);
    if (owner != nullptr) {
      RunUnlocked(completion, ITimer::FinishReason::SecondOutcome, owner, node, worker_, lock);
    }
  }
  for (const Due& due : due_) {
    if (stopping_) break;
    // Cancelled, or taken by its timer's destructor, since it was found due.
    const auto found = FindLive(due.id, due.seq);
    if (found == pending_.end()) continue;
    const TimerCore* owner = found->second.owner;
    EntryMap::node_type node;
    Completion completion = TakePending(found, node);
    RunUnlocked(completion, ITimer::FinishReason::FirstOutcome, owner, node, worker_, lock);
  }
  due_.clear();
  ReleasePollClocks(lock);
  return collected;
}

const TimerCore* TimerEngine::PopCancelled(EntryMap::node_type& node, Completion& completion) {
  node = std::move(cancelled_.front());
  cancelled_.pop_front();
  Entry& entry = node.mapped();
  if (entry.owner == nullptr) return nullptr;  // taken by its timer's destructor
  const TimerCore* owner = entry.owner;
  completion = TakeCancelled(entry);
  return owner;
}

void TimerEngine::Stop() noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Signal();
}

void TimerEngine::Drain() noexcept {
  std::unique_lock<std::mutex> lock = Acquire();
  // Pending starts in start order; the list is fixed, since later starts
  // complete at once. Those that Cancel or their timer's destructor take
  // meanwhile are skipped.
  std::vector<std::pair<std::uint64_t, std::uintptr_t>> order;
  order.reserve(pending_.size());
  for (const auto& pending : pending_) order.emplace_back(pending.second.seq, pending.first);
  std::sort(order.begin(), order.end());
  auto next = order.begin();
  for (;;) {
    EntryMap::node_type node;
    Completion completion;
    const TimerCore* owner = nullptr;
    if (!cancelled_.empty()) {
      owner = PopCancelled(node, completion);
      if (owner == nullptr) continue;
    } else {
      auto found = pending_.end();
      for (; next != order.end() && found == pending_.end(); ++next) {
        found = FindLive(next->second, next->first);
      }
      if (found == pending_.end()) break;
      owner = found->second.owner;
      completion = TakePending(found, node);
    }
    RunUnlocked(completion, ITimer::FinishReason::SecondOutcome, owner, node, drainer_, lock);
  }
}

}  // namespace Quorin::Time::Service::Detail
