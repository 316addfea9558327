// The least work a reset (cancel one, start one) can cost on the loop
// thread in any timer that keeps this library's timer contract, measured as
// the loops' own timers are: not a timer, since it keeps no timing structure
// and never fires, but a bound under every design's churn figure.
//
// What it does per reset is what the contract makes unavoidable:
//   - Cancel: the start's record found from its id (the caller keeps ids, as
//     every subject does) and claimed with one compare-and-swap on its state
//     word, which also checks the id's generation. Cancel is exact and safe
//     from any thread, so the claim is an atomic read-modify-write. The
//     record is queued for its SecondOutcome.
//   - Start: a record from a free list, the duration's start read from the
//     steady clock (a time read before the call would make the start early),
//     the caller's std::function moved in, the state published with a
//     release store.
//   - The loop step after each batch: every queued SecondOutcome called
//     through its std::function, which is then destroyed and its record
//     freed.
// What it leaves out, each in its favour: any queue by due time (a wheel's
// link and unlink, a heap), a timer's list of its own pending starts (for
// its destructor), the virtual calls of the timer interface, requests from
// other threads, and teardown. Records are 64 bytes, one cache line each
// (the service's nodes are 88).
//
// From other threads (MakeCrossThreadFloorSubject), as ThreadTimerFactory
// is driven: the calling threads claim and write the records as above and
// hand each request to one worker thread, which must run every SecondOutcome
// and learn every start's due time. Each calling thread has a
// single-producer ring to the worker and one back for the freed records (no
// atomic read-modify-write on either); the worker spins instead of sleeping
// and reads each record once. Left out as well: the worker's timing
// structure and any wake-up.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Subjects.h"

namespace Quorin::ServiceBench {
namespace {

enum class Reason { FirstOutcome, SecondOutcome };

constexpr std::uint32_t kPending = 1;
constexpr std::int64_t kTimeoutNs = 30'000'000'000;

// State word: generation << 1 | pending. A start bumps the generation; an id
// is the state word it published and the record's index.
struct alignas(64) Record {
  // Writes the start and publishes it; returns its id. Release: pairs with
  // Claim's compare-and-swap on any thread, and with a worker's acquire
  // read of the ring that hands it the index.
  std::uint64_t Publish(std::uint32_t index, std::int64_t startNs,
                        std::function<void(Reason)> completion) {
    deadlineNs = startNs + kTimeoutNs;
    callback = std::move(completion);
    const std::uint32_t word = (state.load(std::memory_order_relaxed) + 2) | kPending;
    state.store(word, std::memory_order_release);
    return std::uint64_t{word} << 32 | index;
  }
  // Cancel's claim: true if `id` names this record's pending start.
  bool Claim(std::uint64_t id) {
    std::uint32_t expected = static_cast<std::uint32_t>(id >> 32);
    return state.compare_exchange_strong(expected, expected & ~kPending, std::memory_order_acq_rel);
  }

  std::atomic<std::uint32_t> state{0};
  std::int64_t deadlineNs = 0;
  std::function<void(Reason)> callback;
};

class FloorSubject final : public Subject {
 public:
  // `readClock` false: the start's time is a constant, which the contract
  // does not allow (the start could complete early); it shows what the
  // clock read costs.
  FloorSubject(const SubjectSetup& setup, bool readClock)
      : readClock_(readClock), records_(new Record[setup.timers + kSpare]), ids_(setup.timers) {
    if (setup.log != nullptr) throw std::logic_error("the floor takes part in the churn load only");
    free_.reserve(setup.timers + kSpare);
    for (std::size_t i = setup.timers + kSpare; i-- > 0;) {
      free_.push_back(static_cast<std::uint32_t>(i));
    }
    done_.reserve(kSpare);
  }

  bool RunsOnCaller() const override { return true; }
  void Poll() override { RunSecondOutcomes(); }
  void Settle() override { RunSecondOutcomes(); }

  void StartTimeouts(int /*thread*/, std::size_t begin, std::size_t end) override {
    for (std::size_t i = begin; i < end; ++i) ids_[i] = Start(MakeCallback());
  }

  void Restart(int /*thread*/, const std::uint32_t* timers, std::size_t count) override {
    for (std::size_t k = 0; k < count; ++k) {
      std::uint64_t& id = ids_[timers[k]];
      Cancel(id);
      id = Start(MakeCallback());
    }
  }

  void AwaitCancellations(std::uint64_t /*cancels*/) override { RunSecondOutcomes(); }
  void StartDeadlines(int, std::size_t, std::size_t) override {}

 private:
  // A batch of the churn load frees at most this many records before the
  // loop step runs their SecondOutcomes.
  static constexpr std::size_t kSpare = 4096;

  std::function<void(Reason)> MakeCallback() {
    return [this](Reason reason) {
      if (reason == Reason::SecondOutcome) {
        ++cancelled_;
      } else {
        ++expired_;
      }
    };
  }

  std::uint64_t Start(std::function<void(Reason)> callback) {
    const std::uint32_t index = free_.back();
    free_.pop_back();
    return records_[index].Publish(index, readClock_ ? NowNs() : 0, std::move(callback));
  }

  void Cancel(std::uint64_t id) {
    const auto index = static_cast<std::uint32_t>(id);
    if (records_[index].Claim(id)) done_.push_back(index);
  }

  void RunSecondOutcomes() {
    for (const std::uint32_t index : done_) {
      Record& record = records_[index];
      record.callback(Reason::SecondOutcome);
      record.callback = nullptr;
      free_.push_back(index);
    }
    done_.clear();
  }

  const bool readClock_;
  std::unique_ptr<Record[]> records_;
  std::vector<std::uint64_t> ids_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> done_;
  std::uint64_t cancelled_ = 0;
  std::uint64_t expired_ = 0;
};

// One producer, one consumer, a power-of-two number of places. Each side
// keeps the other's position as last read and reads it again only when the
// ring looks full (or empty).
class SpscRing {
 public:
  explicit SpscRing(std::size_t places) : slots_(places), mask_(places - 1) {}

  bool TryPush(std::uint32_t value) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - headSeen_ == slots_.size()) {
      // Acquire: pairs with TryPop's release store of head_ (the place is read).
      headSeen_ = head_.load(std::memory_order_acquire);
      if (tail - headSeen_ == slots_.size()) return false;
    }
    slots_[tail & mask_] = value;
    // Release: pairs with TryPop's acquire load (the value is written).
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  bool TryPop(std::uint32_t& value) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tailSeen_) {
      // Acquire: pairs with TryPush's release store of tail_.
      tailSeen_ = tail_.load(std::memory_order_acquire);
      if (head == tailSeen_) return false;
    }
    value = slots_[head & mask_];
    // Release: pairs with TryPush's acquire load of head_.
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

 private:
  std::vector<std::uint32_t> slots_;
  const std::size_t mask_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::size_t headSeen_ = 0;  // the producer's
  alignas(64) std::atomic<std::size_t> head_{0};
  std::size_t tailSeen_ = 0;  // the consumer's
};

class CrossThreadFloorSubject final : public Subject {
 public:
  explicit CrossThreadFloorSubject(const SubjectSetup& setup)
      : setup_(setup), records_(new Record[setup.timers + kSpare * Threads()]), ids_(setup.timers) {
    if (setup.log != nullptr) throw std::logic_error("the floor takes part in the churn load only");
    for (int t = 0; t < setup.threads; ++t) {
      auto caller = std::make_unique<Caller>();
      // Each thread's records: its slice's timers and its spares.
      const std::size_t begin = setup.SliceBegin(t) + kSpare * static_cast<std::size_t>(t);
      const std::size_t end = setup.SliceBegin(t + 1) + kSpare * static_cast<std::size_t>(t + 1);
      for (std::size_t i = end; i-- > begin;) caller->free.push_back(static_cast<std::uint32_t>(i));
      callers_.push_back(std::move(caller));
    }
    worker_ = std::thread([this] { Work(); });
  }

  ~CrossThreadFloorSubject() override {
    stop_.store(true, std::memory_order_relaxed);
    worker_.join();
  }

  void StartTimeouts(int thread, std::size_t begin, std::size_t end) override {
    Caller& caller = *callers_[static_cast<std::size_t>(thread)];
    for (std::size_t i = begin; i < end; ++i) ids_[i] = Start(caller, MakeCallback());
  }

  void Restart(int thread, const std::uint32_t* timers, std::size_t count) override {
    Caller& caller = *callers_[static_cast<std::size_t>(thread)];
    for (std::size_t k = 0; k < count; ++k) {
      std::uint64_t& id = ids_[timers[k]];
      Cancel(caller, id);
      id = Start(caller, MakeCallback());
    }
  }

  void AwaitCancellations(std::uint64_t cancels) override {
    AwaitCount(cancelled_, cancels, "floor");
  }
  void StartDeadlines(int, std::size_t, std::size_t) override {}

 private:
  static constexpr std::size_t kSpare = 8192;
  static constexpr std::uint32_t kCancelBit = 0x80000000U;

  struct Caller {
    SpscRing requests{8192};
    SpscRing freed{16384};
    std::vector<std::uint32_t> free;
  };

  std::size_t Threads() const noexcept { return static_cast<std::size_t>(setup_.threads); }

  std::function<void(Reason)> MakeCallback() {
    return [this](Reason reason) {
      if (reason == Reason::SecondOutcome) {
        // The worker alone writes it.
        cancelled_.store(cancelled_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      }
    };
  }

  static void Push(SpscRing& ring, std::uint32_t value) {
    while (!ring.TryPush(value)) std::this_thread::yield();
  }

  std::uint64_t Start(Caller& caller, std::function<void(Reason)> callback) {
    std::uint32_t back = 0;
    while (caller.freed.TryPop(back)) caller.free.push_back(back);
    while (caller.free.empty()) {
      std::this_thread::yield();
      while (caller.freed.TryPop(back)) caller.free.push_back(back);
    }
    const std::uint32_t index = caller.free.back();
    caller.free.pop_back();
    const std::uint64_t id = records_[index].Publish(index, NowNs(), std::move(callback));
    Push(caller.requests, index);
    return id;
  }

  void Cancel(Caller& caller, std::uint64_t id) {
    const auto index = static_cast<std::uint32_t>(id);
    if (records_[index].Claim(id)) Push(caller.requests, index | kCancelBit);
  }

  void Work() {
    std::int64_t seen = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      bool any = false;
      for (const std::unique_ptr<Caller>& caller : callers_) {
        std::uint32_t request = 0;
        for (int n = 0; n < 256 && caller->requests.TryPop(request); ++n) {
          any = true;
          Record& record = records_[request & ~kCancelBit];
          if ((request & kCancelBit) == 0) {
            seen += record.deadlineNs;  // what a queue by due time needs
            continue;
          }
          record.callback(Reason::SecondOutcome);
          record.callback = nullptr;
          Push(caller->freed, request & ~kCancelBit);
        }
      }
      if (!any) std::this_thread::yield();
    }
    sink_.store(seen, std::memory_order_relaxed);
  }

  const SubjectSetup setup_;
  std::unique_ptr<Record[]> records_;
  std::vector<std::uint64_t> ids_;
  std::vector<std::unique_ptr<Caller>> callers_;
  std::atomic<std::uint64_t> cancelled_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> sink_{0};
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Subject> MakeFloorSubject(const SubjectSetup& setup, bool readClock) {
  return std::make_unique<FloorSubject>(setup, readClock);
}

std::unique_ptr<Subject> MakeCrossThreadFloorSubject(const SubjectSetup& setup) {
  return std::make_unique<CrossThreadFloorSubject>(setup);
}

}  // namespace Quorin::ServiceBench
