// ScheduledSync.h: the engine's atomics, mutexes, condition variables and
// thread operations in the scheduled test build (QUORIN_TIME_SERVICE_SCHEDULED,
// included by Sync.h instead of the standard types).
//
// Private to the timer service's tests. Every operation is a scheduling
// point of the deterministic schedule (tests/dsched/DeterministicSchedule.h):
// the scheduler runs one thread at a time and may switch to another thread
// before each atomic load, store and read-modify-write, each lock, unlock,
// wait and notify. The interface is the subset of the standard one that the
// engine uses; memory orders are accepted and passed on.
//
// Notes:
//   - Only the test build that compiles the engine with the scheduler (the
//     include path of tests/dsched) sees this header.
//   - Interleavings are sequentially consistent (see DeterministicSchedule.h).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "DeterministicSchedule.h"

namespace Quorin::Time::Service::Detail {

template <typename T>
class Atomic {
 public:
  constexpr Atomic() noexcept : value_(T{}) {}
  constexpr Atomic(T value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  T load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
    Dsched::Point();
    return value_.load(order);
  }
  void store(T value, std::memory_order order = std::memory_order_seq_cst) noexcept {
    Dsched::Point();
    value_.store(value, order);
  }
  T operator=(T value) noexcept {
    store(value);
    return value;
  }
  operator T() const noexcept { return load(); }  // NOLINT(google-explicit-constructor)
  T exchange(T value, std::memory_order order = std::memory_order_seq_cst) noexcept {
    Dsched::Point();
    return value_.exchange(value, order);
  }
  bool compare_exchange_weak(T& expected, T desired,
                             std::memory_order order = std::memory_order_seq_cst) noexcept {
    return compare_exchange_weak(expected, desired, order, FailureOrder(order));
  }
  // Fails spuriously now and then, as the standard allows.
  bool compare_exchange_weak(T& expected, T desired, std::memory_order success,
                             std::memory_order failure) noexcept {
    Dsched::Point();
    if (Dsched::SpuriousFailure()) {
      expected = value_.load(failure);
      return false;
    }
    return value_.compare_exchange_strong(expected, desired, success, failure);
  }
  bool compare_exchange_strong(T& expected, T desired,
                               std::memory_order order = std::memory_order_seq_cst) noexcept {
    Dsched::Point();
    return value_.compare_exchange_strong(expected, desired, order);
  }
  bool compare_exchange_strong(T& expected, T desired, std::memory_order success,
                               std::memory_order failure) noexcept {
    Dsched::Point();
    return value_.compare_exchange_strong(expected, desired, success, failure);
  }
  // Members of a class template: instantiated only for the types that use
  // them (integers), and the operand converts to T as std::atomic's does.
  T fetch_add(T delta, std::memory_order order = std::memory_order_seq_cst) noexcept {
    Dsched::Point();
    return value_.fetch_add(delta, order);
  }
  T fetch_sub(T delta, std::memory_order order = std::memory_order_seq_cst) noexcept {
    Dsched::Point();
    return value_.fetch_sub(delta, order);
  }

 private:
  static constexpr std::memory_order FailureOrder(std::memory_order order) noexcept {
    if (order == std::memory_order_release) return std::memory_order_relaxed;
    if (order == std::memory_order_acq_rel) return std::memory_order_acquire;
    return order;
  }
  std::atomic<T> value_;
};

using Mutex = Dsched::Mutex;
using CondVar = Dsched::CondVar;
using Thread = Dsched::Thread;

// A scheduling point: another thread may run.
inline void YieldThread() noexcept {
  Dsched::Point();
}

}  // namespace Quorin::Time::Service::Detail
