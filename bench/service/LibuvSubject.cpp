// libuv timers as its users drive them: one uv_timer_t per timeout,
// uv_timer_stop / uv_timer_start, all on the loop's thread.
#include <uv.h>

#include <memory>
#include <stdexcept>

#include "Subjects.h"

namespace Quorin::ServiceBench {
namespace {

struct FireTarget {
  FireLog* log;
  std::uint32_t index;
};

void OnFire(uv_timer_t* timer) {
  const auto* target = static_cast<const FireTarget*>(timer->data);
  target->log->Complete(target->index);
}

void OnTimeout(uv_timer_t* /*timer*/) {}

constexpr std::uint64_t kTimeoutMs =
    static_cast<std::uint64_t>(std::chrono::milliseconds(kTimeout).count());

class LibuvSubject final : public Subject {
 public:
  explicit LibuvSubject(const SubjectSetup& setup)
      : log_(setup.log), count_(setup.timers), timers_(new uv_timer_t[setup.timers]) {
    if (uv_loop_init(&loop_) != 0) throw std::runtime_error("uv_loop_init failed");
    if (log_ != nullptr) targets_.reset(new FireTarget[count_]);
    for (std::size_t i = 0; i < count_; ++i) {
      uv_timer_init(&loop_, &timers_[i]);
      if (log_ != nullptr) {
        targets_[i] = FireTarget{log_, static_cast<std::uint32_t>(i)};
        timers_[i].data = &targets_[i];
      }
    }
  }

  ~LibuvSubject() override {
    for (std::size_t i = 0; i < count_; ++i) {
      uv_close(reinterpret_cast<uv_handle_t*>(&timers_[i]), nullptr);
    }
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }

  bool RunsOnCaller() const override { return true; }
  void Poll() override { uv_run(&loop_, UV_RUN_NOWAIT); }
  void RunUntilFired() override { uv_run(&loop_, UV_RUN_DEFAULT); }

  void StartTimeouts(int /*thread*/, std::size_t begin, std::size_t end) override {
    for (std::size_t i = begin; i < end; ++i) uv_timer_start(&timers_[i], OnTimeout, kTimeoutMs, 0);
  }

  void Restart(int /*thread*/, const std::uint32_t* timers, std::size_t count) override {
    for (std::size_t k = 0; k < count; ++k) {
      uv_timer_t* timer = &timers_[timers[k]];
      uv_timer_stop(timer);
      uv_timer_start(timer, OnTimeout, kTimeoutMs, 0);
    }
  }

  // libuv counts whole milliseconds of CLOCK_MONOTONIC from its loop time:
  // the deadline rounded up to a millisecond, minus uv_now, so that it never
  // fires before the deadline however stale the loop time is.
  void StartDeadlines(int /*thread*/, std::size_t begin, std::size_t end) override {
    for (std::size_t i = begin; i < end; ++i) {
      const auto dueMs = static_cast<std::uint64_t>((log_->deadlineNs[i] + 999999) / 1000000);
      const std::uint64_t now = uv_now(&loop_);
      uv_timer_start(&timers_[i], OnFire, dueMs > now ? dueMs - now : 0, 0);
    }
  }

 private:
  FireLog* const log_;
  const std::size_t count_;
  uv_loop_t loop_{};
  std::unique_ptr<uv_timer_t[]> timers_;
  std::unique_ptr<FireTarget[]> targets_;
};

}  // namespace

std::unique_ptr<Subject> MakeLibuvSubject(const SubjectSetup& setup) {
  return std::make_unique<LibuvSubject>(setup);
}

}  // namespace Quorin::ServiceBench
