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
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Subjects.h"

namespace Quorin::ServiceBench {
namespace {

enum class Reason { FirstOutcome, SecondOutcome };

// State word: generation << 1 | pending. A start bumps the generation.
struct alignas(64) Record {
  std::atomic<std::uint32_t> state{0};
  std::int64_t deadlineNs = 0;
  std::function<void(Reason)> callback;
};

constexpr std::uint32_t kPending = 1;

class FloorSubject final : public Subject {
 public:
  explicit FloorSubject(const SubjectSetup& setup)
      : records_(new Record[setup.timers + kSpare]), ids_(setup.timers) {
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
    Record& record = records_[index];
    record.deadlineNs = NowNs() + std::int64_t{30'000'000'000};
    record.callback = std::move(callback);
    const std::uint32_t state =
        (record.state.load(std::memory_order_relaxed) + 2) | kPending;  // a new generation
    record.state.store(state, std::memory_order_release);
    return std::uint64_t{state} << 32 | index;
  }

  bool Cancel(std::uint64_t id) {
    const auto index = static_cast<std::uint32_t>(id);
    std::uint32_t expected = static_cast<std::uint32_t>(id >> 32);
    Record& record = records_[index];
    if (!record.state.compare_exchange_strong(expected, expected & ~kPending,
                                              std::memory_order_acq_rel)) {
      return false;
    }
    done_.push_back(index);
    return true;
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

  std::unique_ptr<Record[]> records_;
  std::vector<std::uint64_t> ids_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> done_;
  std::uint64_t cancelled_ = 0;
  std::uint64_t expired_ = 0;
};

}  // namespace

std::unique_ptr<Subject> MakeFloorSubject(const SubjectSetup& setup) {
  return std::make_unique<FloorSubject>(setup);
}

}  // namespace Quorin::ServiceBench
