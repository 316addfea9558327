// LibeventLoop.h: the timers of a LoopTimerFactory, completed on a libevent
// event_base.
//
// LibeventTimerDriver owns a LoopTimerFactory, a timer event armed for
// TimeUntilDue and a socket pair whose read end is an event of the base, and
// runs the factory's RunDue in their callbacks. The factory's wake writes a
// byte to the pair: it makes no libevent call, so a wake from another
// thread needs nothing enabled (no evthread_use_pthreads, no
// libevent_pthreads). Header-only: the application brings libevent
// (pkg-config libevent_core or libevent) and links Quorin::TimeService.
//
//   event_base* base = event_base_new();
//   auto timers = std::make_unique<Quorin::Time::Service::Loops::LibeventTimerDriver>(base);
//   auto timeout = timers->Factory().CreateDurationTimer();
//   timeout->Start(std::chrono::seconds(5),
//                  [&] { event_base_loopexit(base, nullptr); },  // on the loop
//                  [] {});                                       // cancelled
//   std::thread other([&] { /* Start and Cancel are safe here too */ });
//   event_base_dispatch(base);        // until event_base_loopexit
//   other.join();
//   timers.reset();                   // before event_base_free
//   event_base_free(base);
//
// Threads: every completion runs inside RunDue, in a callback of the
// event_base. Start, Cancel and IsPending are safe from any thread; one made
// on another thread wakes the loop through the socket pair. Teardown
// completes pending starts with SecondOutcome on the destroying thread.
//
// Ownership and teardown: construct and destroy the driver on the thread
// that runs the event_base (from a callback of the base, a timer callback
// included) or while the base is not running; destroy it before the base.
//
// Notes:
//   - The socket pair's read event stays added while the driver lives, so
//     event_base_dispatch does not return by itself, as with a listening
//     socket: end the loop with event_base_loopexit or event_base_loopbreak,
//     or destroy the driver from a callback when its work is done.
//   - Options::wake is the driver's own: a wake given in the options is
//     replaced.
//   - The timer event counts in microseconds: it is armed for TimeUntilDue
//     rounded up. It is re-armed only when the earliest due start moves
//     earlier; when it fires early by that rule, RunDue runs nothing and the
//     event is armed again.
#pragma once

#include <event2/event.h>
#include <event2/util.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include <time/service/LoopTimerFactory.h>

namespace Quorin::Time::Service::Loops {

// A LoopTimerFactory whose RunDue runs on an event_base. Not copyable or
// movable.
class LibeventTimerDriver {
 public:
  // Creates the factory and the driver's events on `base`, which must
  // outlive the driver. Throws std::runtime_error if the socket pair or an
  // event cannot be made, and what the LoopTimerFactory constructor throws.
  explicit LibeventTimerDriver(event_base* base, LoopTimerFactory::Options options = {})
      : base_(base) {
    if (evutil_socketpair(kPairFamily, SOCK_STREAM, 0, pair_) != 0) {
      throw std::runtime_error("LibeventTimerDriver: evutil_socketpair failed");
    }
    evutil_make_socket_nonblocking(pair_[0]);
    evutil_make_socket_nonblocking(pair_[1]);
    timer_ = event_new(base, -1, 0, &OnTimer, this);
    woken_ = event_new(base, pair_[0], EV_READ | EV_PERSIST, &OnWoken, this);
    if (timer_ == nullptr || woken_ == nullptr || event_add(woken_, nullptr) != 0) {
      Release();
      throw std::runtime_error("LibeventTimerDriver: event_new failed");
    }
    options.wake = [this] { Wake(); };
    try {
      factory_ = std::make_unique<LoopTimerFactory>(std::move(options));
    } catch (...) {
      Release();
      throw;
    }
  }
  LibeventTimerDriver(const LibeventTimerDriver&) = delete;
  LibeventTimerDriver& operator=(const LibeventTimerDriver&) = delete;
  // Destroys the factory (completing what is pending with SecondOutcome on
  // this thread), then frees the events and closes the socket pair. On the
  // base's thread, a callback of the driver's included, or while the base is
  // not running.
  ~LibeventTimerDriver() {
    factory_.reset();
    if (destroyed_ != nullptr) *destroyed_ = true;
    Release();
  }

  // The factory whose timers complete on the base. Safe from any thread
  // while the driver lives.
  LoopTimerFactory& Factory() noexcept { return *factory_; }

 private:
#if defined(_WIN32)
  static constexpr int kPairFamily = AF_INET;
#else
  static constexpr int kPairFamily = AF_UNIX;
#endif
  static constexpr std::size_t kDrainChunk = 64;
  static constexpr std::int64_t kMicrosPerSecond = 1000000;

  // Safe from any thread: one byte in the pair, unless one is there unread.
  void Wake() {
    // Pairs with the exchange in OnWoken: a wake that finds a byte unread
    // knows that OnWoken's RunDue comes after its request.
    if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
    const char byte = 1;
    // A full pair already holds a byte that wakes the loop.
    (void)send(pair_[1], &byte, 1, 0);
  }

  static void OnTimer(evutil_socket_t /*fd*/, short /*what*/, void* self) {
    static_cast<LibeventTimerDriver*>(self)->Pump();
  }
  static void OnWoken(evutil_socket_t socket, short /*what*/, void* self) {
    std::array<char, kDrainChunk> bytes{};
    while (recv(socket, bytes.data(), bytes.size(), 0) > 0) {
    }
    auto* driver = static_cast<LibeventTimerDriver*>(self);
    // Pairs with the exchange in Wake (acq_rel on both sides).
    driver->wakePending_.exchange(false, std::memory_order_acq_rel);
    driver->Pump();
  }

  // On the loop: runs what is due, then arms the timer for what is next,
  // unless a callback destroyed the driver meanwhile.
  void Pump() {
    if (!factory_) return;
    bool destroyed = false;
    destroyed_ = &destroyed;
    factory_->RunDue();
    if (destroyed) return;
    destroyed_ = nullptr;
    Arm();
  }

  void Arm() {
    using Clock = std::chrono::steady_clock;
    const std::chrono::nanoseconds wait = factory_->TimeUntilDue();
    const bool waiting = event_pending(timer_, EV_TIMEOUT, nullptr) != 0;
    if (wait == std::chrono::nanoseconds::max()) {
      if (waiting) event_del(timer_);
      return;
    }
    // Further out than a day the timer fires, RunDue runs nothing, and the
    // timer is armed again.
    const std::chrono::microseconds micros = std::chrono::ceil<std::chrono::microseconds>(
        std::max(std::chrono::nanoseconds::zero(),
                 std::min<std::chrono::nanoseconds>(wait, std::chrono::hours(24))));
    const Clock::time_point due = Clock::now() + micros;
    if (waiting && armedFor_ <= due) return;
    armedFor_ = due;
    timeval after{};
    after.tv_sec = static_cast<decltype(after.tv_sec)>(micros.count() / kMicrosPerSecond);
    after.tv_usec = static_cast<decltype(after.tv_usec)>(micros.count() % kMicrosPerSecond);
    event_base_update_cache_time(base_);
    event_add(timer_, &after);
  }

  void Release() noexcept {
    if (timer_ != nullptr) event_free(timer_);
    if (woken_ != nullptr) event_free(woken_);
    timer_ = nullptr;
    woken_ = nullptr;
    evutil_closesocket(pair_[0]);
    evutil_closesocket(pair_[1]);
  }

  event_base* base_;
  evutil_socket_t pair_[2] = {-1, -1};  // [0] read by the base, [1] written by Wake
  event* timer_ = nullptr;
  event* woken_ = nullptr;
  std::atomic<bool> wakePending_{false};
  std::chrono::steady_clock::time_point armedFor_{};  // loop thread only
  bool* destroyed_ = nullptr;                         // set while Pump runs RunDue
  std::unique_ptr<LoopTimerFactory> factory_;
};

}  // namespace Quorin::Time::Service::Loops
