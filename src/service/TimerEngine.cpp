#include "TimerEngine.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ratio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "../core/Wrapping.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace Quorin::Time::Service::Detail {

namespace {

using SteadyClockStd = std::chrono::steady_clock;
static_assert(std::ratio_equal<SteadyClockStd::period, std::nano>::value &&
                  sizeof(SteadyClockStd::rep) == sizeof(std::int64_t),
              "steady keys are signed 64-bit nanoseconds");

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

// Min-heap order on (key, id): the earliest key first, the earlier start
// first among equal keys.
struct Later {
  bool operator()(const Slot& a, const Slot& b) const {
    return a.key != b.key ? a.key > b.key : a.id > b.id;
  }
};

std::uint64_t IdValue(const TimerId* id) {
  return reinterpret_cast<std::uintptr_t>(id);
}

// Ids are opaque values, never dereferenced: the counter cast to a pointer.
TimerId* ToId(std::uint64_t value) {
  return reinterpret_cast<TimerId*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<std::uintptr_t>(value));
}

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
  lock.lock();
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
  if (stopping_) return CompleteAtOnce(nextId_++, completion, lock);
  const std::int64_t micros = deadline.time_since_epoch().count();
  if (owner.steady) return Enqueue(owner, steady_, MicrosToNanos(micros), completion, lock);
  const auto [it, inserted] = polled_.try_emplace(owner.clock.get());
  if (inserted) it->second.clock = owner.clock;
  return Enqueue(owner, it->second, micros, completion, lock);
}

TimerId* TimerEngine::StartDuration(TimerCore& owner, const Duration& duration,
                                    Completion& completion) {
  const std::int64_t due =
      Quorin::Detail::SaturatingAdd(SteadyNowNanos(), MicrosToNanos(duration.count()));
  std::unique_lock<std::mutex> lock = Acquire();
  if (stopping_) return CompleteAtOnce(nextId_++, completion, lock);
  return Enqueue(owner, steady_, due, completion, lock);
}

TimerId* TimerEngine::CompleteAtOnce(std::uint64_t id, Completion& completion,
                                     std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  completion(ITimer::FinishReason::SecondOutcome);
  return ToId(id);
}

TimerId* TimerEngine::Enqueue(TimerCore& owner, Queue& queue, std::int64_t key,
                              Completion& completion, std::unique_lock<std::mutex>& lock) {
  // Grow first, so that nothing can fail once the entry exists.
  if (queue.heap.size() == queue.heap.capacity()) {
    constexpr std::size_t kFirstCapacity = 16;
    queue.heap.reserve(std::max<std::size_t>(kFirstCapacity, queue.heap.capacity() * 2));
  }
  const std::uint64_t id = nextId_;
  Entry& entry = pending_.try_emplace(id).first->second;
  ++nextId_;
  entry.completion = std::move(completion);
  entry.owner = &owner;
  entry.queue = &queue;
  entry.id = id;
  entry.next = owner.head;
  if (owner.head != nullptr) owner.head->prev = &entry;
  owner.head = &entry;
  queue.heap.push_back(Slot{key, id});
  std::push_heap(queue.heap.begin(), queue.heap.end(), Later());
  // A polled clock must be read before its due time is known.
  if (queue.clock) repoll_ = true;
  WakeWorker(queue.clock ? SteadyTime::min() : SteadyAt(key), lock);
  return ToId(id);
}

void TimerEngine::WakeWorker(SteadyTime due, std::unique_lock<std::mutex>& lock) {
  // Notified after unlocking, so that the worker does not wake into a held
  // mutex. The worker re-checks everything under the lock before it waits.
  const bool wake = waiting_ && due < wakeAt_;
  if (wake) wakeAt_ = due;
  lock.unlock();
  if (wake) Signal();
}

Entry* TimerEngine::Find(const TimerCore& owner, const TimerId* id) const {
  const auto it = pending_.find(IdValue(id));
  if (it == pending_.end() || it->second.owner != &owner) return nullptr;
  return const_cast<Entry*>(&it->second);
}

bool TimerEngine::Cancel(const TimerCore& owner, const TimerId* id) {
  std::unique_lock<std::mutex> lock = Acquire();
  Entry* entry = Find(owner, id);
  if (entry == nullptr) return false;
  ReserveReady(1);
  CancelEntry(*entry);
  WakeWorker(SteadyTime::min(), lock);
  return true;
}

bool TimerEngine::IsPending(const TimerCore& owner, const TimerId* id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return Find(owner, id) != nullptr;
}

void TimerEngine::CancelAll(TimerCore& owner) {
  std::unique_lock<std::mutex> lock = Acquire();
  if (owner.head == nullptr) return;
  std::size_t count = 0;
  for (const Entry* entry = owner.head; entry != nullptr; entry = entry->next) ++count;
  ReserveReady(count);
  // The list runs from the newest start to the oldest; cancel oldest first.
  Entry* last = owner.head;
  while (last->next != nullptr) last = last->next;
  while (last != nullptr) {
    Entry* previous = last->prev;
    CancelEntry(*last);
    last = previous;
  }
  WakeWorker(SteadyTime::min(), lock);
}

void TimerEngine::ReserveReady(std::size_t more) {
  if (ready_.capacity() - ready_.size() < more) {
    ready_.reserve(std::max(ready_.size() + more, ready_.capacity() * 2));
  }
}

void TimerEngine::CancelEntry(Entry& entry) {
  ready_.push_back(Ready{std::move(entry.completion), ITimer::FinishReason::SecondOutcome});
  Queue& queue = *entry.queue;
  Unlink(entry);
  pending_.erase(entry.id);
  MarkStale(queue);
}

void TimerEngine::Unlink(Entry& entry) {
  if (entry.prev != nullptr) {
    entry.prev->next = entry.next;
  } else {
    entry.owner->head = entry.next;
  }
  if (entry.next != nullptr) entry.next->prev = entry.prev;
}

void TimerEngine::MarkStale(Queue& queue) {
  // Rebuild once more than half the slots are stale: amortised O(1) per
  // cancel, and a heap never holds more than twice its live starts.
  if (++queue.stale * 2 <= queue.heap.size()) return;
  auto& heap = queue.heap;
  heap.erase(std::remove_if(heap.begin(), heap.end(),
                            [this](const Slot& slot) { return pending_.count(slot.id) == 0; }),
             heap.end());
  std::make_heap(heap.begin(), heap.end(), Later());
  queue.stale = 0;
  if (heap.empty() && queue.clock) polled_.erase(queue.clock.get());
}

void TimerEngine::PopDue(Queue& queue, std::int64_t reading, std::vector<Ready>& batch) {
  auto& heap = queue.heap;
  while (!heap.empty() && heap.front().key <= reading) {
    std::pop_heap(heap.begin(), heap.end(), Later());
    const std::uint64_t id = heap.back().id;
    heap.pop_back();
    const auto it = pending_.find(id);
    if (it == pending_.end()) {
      --queue.stale;
      continue;
    }
    batch.push_back(Ready{std::move(it->second.completion), ITimer::FinishReason::FirstOutcome});
    Unlink(it->second);
    pending_.erase(it);
  }
}

void TimerEngine::DropStaleTop(Queue& queue) {
  auto& heap = queue.heap;
  while (!heap.empty() && pending_.count(heap.front().id) == 0) {
    std::pop_heap(heap.begin(), heap.end(), Later());
    heap.pop_back();
    --queue.stale;
  }
}

void TimerEngine::Deliver(std::vector<Ready>& batch) noexcept {
  for (Ready& ready : batch) {
    if (options_.onCallbackException) {
      try {
        ready.completion(ready.reason);
      } catch (...) {
        options_.onCallbackException(std::current_exception());
      }
    } else {
      ready.completion(ready.reason);  // an exception ends in std::terminate
    }
  }
  batch.clear();  // destroys the callbacks outside the lock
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

TimerEngine::SteadyTime TimerEngine::PollClocks(std::vector<Ready>& batch,
                                                std::unique_lock<std::mutex>& lock) noexcept {
  pollClocks_.clear();
  for (const auto& polled : polled_) pollClocks_.push_back(polled.second.clock);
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
  for (std::size_t i = 0; i < pollClocks_.size(); ++i) {
    const auto it = polled_.find(pollClocks_[i].get());
    if (it == polled_.end()) continue;
    Queue& queue = it->second;
    if (pollRead_[i] == 0) {
      next = std::min(next, nextPoll);
      continue;
    }
    const std::int64_t reading = pollReadings_[i];
    PopDue(queue, reading, batch);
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

void TimerEngine::Run() noexcept {
#if defined(__linux__)
  // The kernel may defer a timed wait's wake-up by the thread's timer slack
  // (50 us by default) to batch wake-ups; a timer thread wants none.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  std::vector<Ready> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (Ready& ready : ready_) batch.push_back(std::move(ready));
    ready_.clear();
    PopDue(steady_, SteadyNowNanos(), batch);
    repoll_ = false;
    SteadyTime next = polled_.empty() ? SteadyTime::max() : PollClocks(batch, lock);
    const bool delivering = !batch.empty();
    if (delivering || !pollClocks_.empty()) {
      // Callbacks run, and clocks lose their last owner, without the lock.
      lock.unlock();
      pollClocks_.clear();
      Deliver(batch);
      AcquireForWorker(lock);
    }
    if (delivering || !ready_.empty() || repoll_) continue;
    if (stopping_) return;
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

void TimerEngine::Stop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  std::vector<std::uint64_t> ids;
  ids.reserve(pending_.size());
  for (const auto& pending : pending_) ids.push_back(pending.first);
  std::sort(ids.begin(), ids.end());  // complete in start order
  ReserveReady(ids.size());
  for (const std::uint64_t id : ids) {
    Entry& entry = pending_.find(id)->second;
    ready_.push_back(Ready{std::move(entry.completion), ITimer::FinishReason::SecondOutcome});
    entry.owner->head = nullptr;
  }
  pending_.clear();
  steady_.heap.clear();
  steady_.stale = 0;
  polled_.clear();
  Signal();
}

}  // namespace Quorin::Time::Service::Detail
