// libevent timer events as its users drive them: one event per timeout,
// event_del / event_add, callbacks run by the base's loop.
#include <event2/event.h>
#include <event2/thread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Subjects.h"

namespace Quorin::ServiceBench {
namespace {

// What a fire event's callback needs: where to stamp, and which timer.
struct FireTarget {
  FireLog* log;
  std::uint32_t index;
};

void OnFire(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  const auto* target = static_cast<const FireTarget*>(arg);
  target->log->Complete(target->index);
}

void OnTimeout(evutil_socket_t /*fd*/, short /*what*/, void* /*arg*/) {}

// Locking for every base made afterwards; bases that do not want it say so
// with EVENT_BASE_FLAG_NOLOCK. Once per process.
void UsePthreadLocks() {
  static const bool done = [] {
    if (evthread_use_pthreads() != 0) throw std::runtime_error("evthread_use_pthreads failed");
    return true;
  }();
  (void)done;
}

class LibeventSubject final : public Subject {
 public:
  LibeventSubject(const SubjectSetup& setup, bool inLoop, bool commonTimeout)
      : inLoop_(inLoop), log_(setup.log) {
    UsePthreadLocks();
    event_config* config = event_config_new();
    if (inLoop_) event_config_set_flag(config, EVENT_BASE_FLAG_NOLOCK);
    if (log_ != nullptr) event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    base_ = event_base_new_with_config(config);
    event_config_free(config);
    if (base_ == nullptr) throw std::runtime_error("event_base_new_with_config failed");

    timeout_.tv_sec = static_cast<decltype(timeout_.tv_sec)>(kTimeout.count());
    timeout_.tv_usec = 0;
    timeoutArg_ = commonTimeout ? event_base_init_common_timeout(base_, &timeout_) : &timeout_;

    events_.reserve(setup.timers);
    if (log_ != nullptr) targets_.reserve(setup.timers);
    for (std::size_t i = 0; i < setup.timers; ++i) {
      if (log_ == nullptr) {
        events_.push_back(evtimer_new(base_, OnTimeout, nullptr));
      } else {
        targets_.push_back(FireTarget{log_, static_cast<std::uint32_t>(i)});
        events_.push_back(evtimer_new(base_, OnFire, &targets_.back()));
      }
    }
    if (inLoop_) {
      batchEvent_ = event_new(base_, -1, 0, OnBatch, this);
    } else {
      runner_ = std::thread([this] {
        event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
        stopped_.store(true);
      });
    }
  }

  ~LibeventSubject() override {
    if (!inLoop_) {
      // A break before the loop has begun is lost (the loop clears it as it
      // begins): break until the loop has returned.
      while (!stopped_.load()) {
        event_base_loopbreak(base_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      runner_.join();
    }
    for (event* ev : events_) event_free(ev);
    if (batchEvent_ != nullptr) event_free(batchEvent_);
    event_base_free(base_);
  }

  bool RunsOnCaller() const override { return inLoop_; }
  // Restart has already turned the loop once.
  void Poll() override {}
  void RunUntilFired() override {
    while (log_->fired.load(std::memory_order_acquire) < events_.size()) {
      event_base_loop(base_, EVLOOP_ONCE);
    }
  }

  void StartTimeouts(int /*thread*/, std::size_t begin, std::size_t end) override {
    for (std::size_t i = begin; i < end; ++i) event_add(events_[i], timeoutArg_);
  }

  // In its loop, a batch runs inside an event's callback, as an
  // application's work does (event_add then reads the loop's cached time).
  void Restart(int /*thread*/, const std::uint32_t* timers, std::size_t count) override {
    if (!inLoop_) {
      RestartNow(timers, count);
      return;
    }
    batch_ = timers;
    batchCount_ = count;
    event_active(batchEvent_, EV_TIMEOUT, 1);
    event_base_loop(base_, EVLOOP_NONBLOCK);
  }

  // event_add takes a relative time: the deadline minus now, rounded up to a
  // microsecond, so that it never asks for less than the deadline.
  void StartDeadlines(int /*thread*/, std::size_t begin, std::size_t end) override {
    for (std::size_t i = begin; i < end; ++i) {
      const std::int64_t leftNs = log_->deadlineNs[i] - NowNs();
      const std::int64_t leftUs = leftNs > 0 ? (leftNs + 999) / 1000 : 0;
      timeval left;
      left.tv_sec = static_cast<decltype(left.tv_sec)>(leftUs / 1000000);
      left.tv_usec = static_cast<decltype(left.tv_usec)>(leftUs % 1000000);
      event_add(events_[i], &left);
    }
  }

 private:
  static void OnBatch(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
    auto* self = static_cast<LibeventSubject*>(arg);
    self->RestartNow(self->batch_, self->batchCount_);
  }

  void RestartNow(const std::uint32_t* timers, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      event* ev = events_[timers[k]];
      event_del(ev);
      event_add(ev, timeoutArg_);
    }
  }

  const bool inLoop_;
  FireLog* const log_;
  event_base* base_ = nullptr;
  timeval timeout_{};
  const timeval* timeoutArg_ = nullptr;
  std::vector<FireTarget> targets_;
  std::vector<event*> events_;
  event* batchEvent_ = nullptr;  // in its loop: runs a batch of pairs
  const std::uint32_t* batch_ = nullptr;
  std::size_t batchCount_ = 0;
  std::atomic<bool> stopped_{false};  // the runner's loop has returned
  std::thread runner_;
};

}  // namespace

std::unique_ptr<Subject> MakeLibeventSubject(const SubjectSetup& setup, bool inLoop,
                                             bool commonTimeout) {
  return std::make_unique<LibeventSubject>(setup, inLoop, commonTimeout);
}

}  // namespace Quorin::ServiceBench
