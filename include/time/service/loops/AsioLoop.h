// AsioLoop.h: the timers of a LoopTimerFactory, completed on an Asio
// io_context.
//
// AsioTimerDriver owns a LoopTimerFactory and an asio::steady_timer and runs
// the factory's RunDue in the io_context's handlers: its steady_timer is
// armed for TimeUntilDue, and the factory's wake posts a handler. Header-only:
// the application brings Asio (standalone Asio, <asio.hpp>; or Boost.Asio
// with QUORIN_TIME_USE_BOOST_ASIO defined, the same for every translation
// unit) and links Quorin::TimeService.
//
//   asio::io_context io;
//   Quorin::Time::Service::Loops::AsioTimerDriver timers(io);
//   auto timeout = timers.Factory().CreateDurationTimer();
//   timeout->Start(std::chrono::seconds(5),
//                  [&] { socket.close(); },     // on the io_context
//                  [] {});                      // cancelled
//   std::thread other([&] { /* Start and Cancel are safe here too */ });
//   io.run();          // returns once nothing is pending and no other work
//   other.join();
//   // destroy `timers` here (loop stopped) or from a handler of `io`
//
// Threads: every completion runs inside RunDue, in a handler of the
// io_context, through a strand of the driver's own, so an io_context run by
// several threads runs one RunDue at a time. Start, Cancel and IsPending are
// safe from any thread; one made on another thread wakes the loop through
// a posted handler. Teardown completes pending starts with SecondOutcome on
// the destroying thread.
//
// Ownership and teardown: construct and destroy the driver on the thread
// that runs the io_context (from one of its handlers, a timer callback
// included) or while the io_context is not running; destroy it before the
// io_context. Handlers it left queued do nothing once it is gone.
//
// Notes:
//   - The driver keeps the io_context busy (io.run() does not return) while
//     its steady_timer waits: while starts are pending, and not otherwise,
//     but for one case. A timer destroyed outside RunDue (its last owner
//     gone) completes its pending starts on that thread and wakes nothing,
//     so a wait armed for one of them still runs to its time; RunDue then
//     runs nothing and io.run() may return. Where io.run() must return at
//     once, as in a server's teardown, Cancel those starts first (a Cancel
//     wakes the loop) or destroy the driver.
//   - The constructor posts one handler, the loop's first RunDue; io.run()
//     runs it and returns if nothing else is pending.
//   - Options::wake is the driver's own: a wake given in the options is
//     replaced.
//   - A wake from another thread posts at most one handler until that
//     handler runs (one allocation of Asio's, per wake that finds none
//     queued).
//   - The steady_timer is re-armed only when the earliest due start moves
//     earlier; when it fires early by that rule, RunDue runs nothing and the
//     timer is armed again.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#if defined(QUORIN_TIME_USE_BOOST_ASIO)
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#else
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#endif

#include <time/service/LoopTimerFactory.h>

namespace Quorin::Time::Service::Loops {

namespace AsioDetail {
#if defined(QUORIN_TIME_USE_BOOST_ASIO)
namespace net = ::boost::asio;
#else
namespace net = ::asio;
#endif
}  // namespace AsioDetail

// A LoopTimerFactory whose RunDue runs on an io_context. Not copyable or
// movable.
class AsioTimerDriver {
 public:
  using IoContext = AsioDetail::net::io_context;

  // Creates the factory; `context` must outlive the driver. Throws what the
  // LoopTimerFactory constructor throws (std::invalid_argument for a bad
  // pollInterval).
  explicit AsioTimerDriver(IoContext& context, LoopTimerFactory::Options options = {})
      : state_(std::make_shared<State>(context)) {
    state_->waker->state = state_;
    options.wake = [waker = state_->waker] { waker->PostPump(); };
    state_->factory = std::make_unique<LoopTimerFactory>(std::move(options));
    // The first RunDue runs in the io_context's first handler rather than
    // at the first wake: from then on the factory knows the loop's thread,
    // and starts made there (a server's first timeouts, all from one
    // handler) never wait for a RunDue that only that thread could run.
    state_->waker->PostPump();
  }
  AsioTimerDriver(const AsioTimerDriver&) = delete;
  AsioTimerDriver& operator=(const AsioTimerDriver&) = delete;
  // Destroys the factory (completing what is pending with SecondOutcome on
  // this thread), then cancels the steady_timer. On the io_context's thread,
  // a handler of the driver's included, or while the io_context is not
  // running.
  ~AsioTimerDriver() {
    state_->factory.reset();
    // A timer that cannot be cancelled fires later and finds the driver
    // gone, which is harmless.
    try {
      state_->timer.cancel();
    } catch (...) {
    }
  }

  // The factory whose timers complete on the io_context. Safe from any
  // thread while the driver lives.
  LoopTimerFactory& Factory() noexcept { return *state_->factory; }

 private:
  using Strand = AsioDetail::net::strand<IoContext::executor_type>;
  using SteadyTimer = AsioDetail::net::steady_timer;
  // Re-arming further out than this is not needed: the timer fires, RunDue
  // runs nothing, and the timer is armed again.
  static constexpr std::chrono::hours kLongestWait{24};

  struct State;

  // What the factory's wake reaches from any thread. Shared by the wake
  // function and by the handlers it posts, so that neither needs the
  // driver alive.
  struct Waker : std::enable_shared_from_this<Waker> {
    explicit Waker(Strand executor) : strand(std::move(executor)) {}
    // Safe from any thread: posts Pump unless a posted one has not run yet.
    void PostPump() {
      // Pairs with the exchange in the posted handler: a wake that finds a
      // handler queued knows that handler's RunDue comes after its request.
      if (posted.exchange(true, std::memory_order_acq_rel)) return;
      AsioDetail::net::post(strand, [self = shared_from_this()] {
        // Pairs with the exchange above (acq_rel on both sides).
        self->posted.exchange(false, std::memory_order_acq_rel);
        if (const std::shared_ptr<State> live = self->state.lock()) live->Pump();
      });
    }
    Strand strand;
    std::atomic<bool> posted{false};
    std::weak_ptr<State> state;  // set once, before the factory exists
  };

  struct State {
    explicit State(IoContext& context)
        : strand(AsioDetail::net::make_strand(context)),
          timer(strand),
          waker(std::make_shared<Waker>(strand)) {}

    // On the strand: runs what is due, then arms the timer for what is next,
    // unless a callback destroyed the driver meanwhile.
    void Pump() {
      LoopTimerFactory* const running = factory.get();
      if (running == nullptr) return;
      running->RunDue();
      if (!factory) return;
      Arm();
    }

    // On the strand, or on the thread that owns the driver.
    void Arm() {
      const std::chrono::nanoseconds wait = factory->TimeUntilDue();
      const SteadyTimer::time_point now = SteadyTimer::clock_type::now();
      const bool waiting = timer.expiry() > now;
      if (wait == std::chrono::nanoseconds::max()) {
        if (waiting) timer.cancel();
        return;
      }
      if (wait <= std::chrono::nanoseconds::zero()) {
        waker->PostPump();
        return;
      }
      const SteadyTimer::time_point due =
          now + std::chrono::duration_cast<SteadyTimer::duration>(
                    std::min<std::chrono::nanoseconds>(wait, kLongestWait));
      if (waiting && timer.expiry() <= due) return;
      timer.expires_at(due);
      timer.async_wait([weak = waker->state](const auto& error) {
        if (error) return;
        if (const std::shared_ptr<State> live = weak.lock()) live->Pump();
      });
    }

    Strand strand;
    SteadyTimer timer;
    std::shared_ptr<Waker> waker;
    std::unique_ptr<LoopTimerFactory> factory;  // null once the driver is gone
  };

  std::shared_ptr<State> state_;
};

}  // namespace Quorin::Time::Service::Loops
