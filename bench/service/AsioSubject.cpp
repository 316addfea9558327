// asio::steady_timer as its users drive it: one timer object per timeout,
// cancel / expires_after / async_wait, handlers run by the io_context.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "Subjects.h"

namespace Quorin::ServiceBench {
namespace {

class AsioSubject final : public Subject {
 public:
  AsioSubject(const SubjectSetup& setup, bool inLoop)
      : inLoop_(inLoop), log_(setup.log), io_(inLoop ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT) {
    timers_.reserve(setup.timers);
    for (std::size_t i = 0; i < setup.timers; ++i) timers_.emplace_back(io_);
    if (!inLoop_) {
      work_.emplace(asio::make_work_guard(io_));
      runner_ = std::thread([this] { io_.run(); });
    }
  }

  ~AsioSubject() override {
    timers_.clear();  // cancels what is pending
    if (inLoop_) {
      io_.poll();
    } else {
      work_.reset();
      runner_.join();
    }
  }

  bool RunsOnCaller() const override { return inLoop_; }
  void Poll() override { io_.poll(); }
  void RunUntilFired() override { io_.run(); }

  void StartTimeouts(int /*thread*/, std::size_t begin, std::size_t end) override {
    for (std::size_t i = begin; i < end; ++i) StartTimeout(timers_[i]);
  }

  // In its loop, a batch runs inside a handler, as an application's work
  // does (and Asio then recycles handler memory on that thread).
  void Restart(int /*thread*/, const std::uint32_t* timers, std::size_t count) override {
    if (!inLoop_) {
      RestartNow(timers, count);
      return;
    }
    bool ran = false;
    asio::post(io_, [this, timers, count, &ran] {
      RestartNow(timers, count);
      ran = true;
    });
    while (!ran) io_.run_one();
  }

  // Only from other threads does a cancel's handler run later, on the
  // io_context's thread; in its loop the batch's handlers ran in Restart.
  void AwaitCancellations(std::uint64_t cancels) override {
    if (!inLoop_) AwaitCount(cancelled_, cancels, "Asio");
  }

  void StartDeadlines(int /*thread*/, std::size_t begin, std::size_t end) override {
    FireLog* log = log_;
    for (std::size_t i = begin; i < end; ++i) {
      asio::steady_timer& timer = timers_[i];
      timer.expires_at(Clock::time_point(std::chrono::nanoseconds(log->deadlineNs[i])));
      const auto index = static_cast<std::uint32_t>(i);
      timer.async_wait([log, index](const asio::error_code& error) {
        if (!error) log->Complete(index);
      });
    }
  }

 private:
  void RestartNow(const std::uint32_t* timers, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      asio::steady_timer& timer = timers_[timers[k]];
      timer.cancel();
      StartTimeout(timer);
    }
  }

  void StartTimeout(asio::steady_timer& timer) {
    timer.expires_after(kTimeout);
    timer.async_wait([this](const asio::error_code& error) {
      // Run by the io_context's one thread: one writer.
      if (error)
        cancelled_.store(cancelled_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    });
  }

  const bool inLoop_;
  FireLog* const log_;
  std::atomic<std::uint64_t> cancelled_{0};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<asio::steady_timer> timers_;
  std::thread runner_;
};

}  // namespace

std::unique_ptr<Subject> MakeAsioSubject(const SubjectSetup& setup, bool inLoop) {
  return std::make_unique<AsioSubject>(setup, inLoop);
}

}  // namespace Quorin::ServiceBench
