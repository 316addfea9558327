#include <time/service/LoopTimerFactory.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Quorin::Time::Service::LoopTimerFactory;

// An epoll loop that runs the timers of its LoopTimerFactory. Construct,
// run and destroy it on one thread; Timers() and Stop() are safe from any.
class EpollLoop {
 public:
  EpollLoop() {
    if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("epoll or eventfd failed");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  }
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;
  // The factory goes first (its teardown may still wake), then the fds.
  ~EpollLoop() {
    close(wake_);
    close(epoll_);
  }

  LoopTimerFactory& Timers() { return timers_; }
  void Stop() {
    stopping_ = true;
    Wake();
  }
  void Run();

 private:
  // Safe from any thread: the eventfd becomes readable, epoll_wait returns.
  void Wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  int epoll_ = epoll_create1(EPOLL_CLOEXEC);
  int wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stopping_{false};
  LoopTimerFactory timers_{WakeOptions()};

  LoopTimerFactory::Options WakeOptions() {
    LoopTimerFactory::Options options;
    options.wake = [this] { Wake(); };
    return options;
  }
};

// epoll_wait's timeout for a TimeUntilDue: whole milliseconds, rounded up so
// that the loop never wakes before a start is due; -1 (no timeout) when
// nothing is pending.
int TimeoutFor(std::chrono::nanoseconds wait) {
  if (wait == std::chrono::nanoseconds::max()) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
  return ms > 1h ? 3600000 : static_cast<int>(ms.count());
}

void EpollLoop::Run() {
  while (!stopping_) {
    epoll_event events[16];
    const int ready = epoll_wait(epoll_, events, 16, TimeoutFor(timers_.TimeUntilDue()));
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == wake_) {
        std::uint64_t count;
        (void)!read(wake_, &count, sizeof count);
      }
      // ...the application's own fds here...
    }
    timers_.RunDue();  // every callback runs here, on this thread
  }
}

int main() {
  EpollLoop loop;
  const auto idle = loop.Timers().CreateDurationTimer();
  const auto request = loop.Timers().CreateDurationTimer();
  // Started on the loop's thread before it runs: no wake needed.
  idle->Start(
      30ms,
      [&] {
        std::puts("idle timeout: stopping");
        loop.Stop();
      },
      [] {});
  // Started on another thread while the loop sleeps: the wake makes the
  // loop recompute its timeout; the callback still runs on the loop.
  std::thread other([&] {
    request->Start(
        10ms, [] { std::puts("request deadline passed"); }, [] {});
  });
  loop.Run();
  other.join();
  std::puts("loop stopped");
}
